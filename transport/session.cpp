// Generic session behaviour: reads, writes, channel switches, faults, stats,
// and the registry that keeps sessions alive while a call is inside them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal.hpp"

namespace vls {

namespace {

// Sharded so that the two ends of a busy pair (consecutive SIDs) use
// different locks.
constexpr int kShards = 64;
struct Shard {
    std::mutex m;
    std::unordered_map<int, SessionPtr> map;
};
Shard* shards() {
    static auto* s = new Shard[kShards];  // outlives static destructors
    return s;
}
Shard& shard_of(int sid) { return shards()[static_cast<unsigned>(sid) % kShards]; }
std::atomic<int> g_next_id{1};

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

int next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

int register_session(const SessionPtr& s) {
    s->sid = next_id();
    Shard& sh = shard_of(s->sid);
    std::lock_guard lk(sh.m);
    sh.map.emplace(s->sid, s);
    return s->sid;
}

SessionPtr find_session(int sid) {
    Shard& sh = shard_of(sid);
    std::lock_guard lk(sh.m);
    auto it = sh.map.find(sid);
    return it == sh.map.end() ? nullptr : it->second;
}

SessionPtr unregister_session(int sid) {
    Shard& sh = shard_of(sid);
    std::lock_guard lk(sh.m);
    auto it = sh.map.find(sid);
    if (it == sh.map.end()) return nullptr;
    SessionPtr s = std::move(it->second);
    sh.map.erase(it);
    return s;
}

Session::~Session() { stop_delay_thread(); }

uint64_t Session::rng_next() { return splitmix(rng_); }

int Session::take_forced(int op, uint8_t ch, int* result) {
    std::lock_guard lk(forced_m_);
    for (auto it = forced_.begin(); it != forced_.end(); ++it) {
        if (it->op != op || (it->channel >= 0 && it->channel != ch)) continue;
        *result = it->result;
        if (--it->count <= 0) forced_.erase(it);
        if (forced_.empty()) forced_any_.store(false, std::memory_order_release);
        return 1;
    }
    return 0;
}

int Session::force_result(int op, int channel, int result, int count) {
    if (count <= 0) return 0;
    std::lock_guard lk(forced_m_);
    forced_.push_back({op, channel, result, count});
    forced_any_.store(true, std::memory_order_release);
    return 0;
}

int Session::write(const char* buf, int len, uint8_t ch) {
    if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
    if (forced_any_.load(std::memory_order_acquire)) {
        int r;
        if (take_forced(VLS_OP_WRITE, ch, &r)) return r;
    }
    if (int st = poll_remote_state()) return st;
    const int over = write_precheck();
    if (over < 0) return over;
    const int ret = over > 0 ? over : len;

    stats.written.fetch_add(1, std::memory_order_relaxed);
    stats.written_bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);

    // Serial numbers are taken and emitted under one per-channel lock so that
    // concurrent writers never deliver them out of order.
    std::lock_guard tx(tx_m_[ch]);
    const uint32_t sn = tx_sn_[ch]++;
    if (muted.load(std::memory_order_relaxed)) return ret;
    if (!faults_on_.load(std::memory_order_acquire)) {
        emit(ch, buf, len, sn);
        return ret;
    }

    std::lock_guard lk(fault_m_);
    // Always draw the same numbers per write so that decisions depend only on
    // the seed and the sequence of writes.
    const double dl = rng_unit(), dd = rng_unit(), dr = rng_unit();
    const uint64_t dj = rng_next();
    if (dl < faults_.loss) {
        stats.dropped_loss.fetch_add(1, std::memory_order_relaxed);
        return ret;
    }
    int copies = 1;
    if (dd < faults_.duplicate) {
        copies = 2;
        stats.duplicated.fetch_add(1, std::memory_order_relaxed);
    }
    int64_t due = 0;
    if (faults_.delay_ms > 0 || faults_.jitter_ms > 0) {
        const int64_t jit = faults_.jitter_ms > 0
                                ? static_cast<int64_t>(dj % (static_cast<uint64_t>(faults_.jitter_ms) * 1000 + 1))
                                : 0;
        due = now_us() + int64_t{faults_.delay_ms} * 1000 + jit;
    }
    auto& h = held_[ch];
    if (!h && dr < faults_.reorder) {
        h = std::make_unique<Held>();
        h->data.assign(buf, buf + len);
        h->sn = sn;
        h->copies = copies;
        stats.reordered.fetch_add(1, std::memory_order_relaxed);
        return ret;
    }
    emit_copies(ch, buf, len, sn, copies, due);
    if (h) {
        emit_copies(ch, h->data.data(), static_cast<int>(h->data.size()), h->sn, h->copies, due);
        h.reset();
    }
    return ret;
}

void Session::emit_copies(uint8_t ch, const char* buf, int len, uint32_t sn, int copies,
                          int64_t due) {
    if (due == 0) {
        for (int i = 0; i < copies; ++i) emit(ch, buf, len, sn);
        return;
    }
    std::lock_guard lk(delay_m_);
    if (delay_stop_) return;
    for (int i = 0; i < copies; ++i) {
        delay_heap_.push_back({due, delay_seq_++, ch, sn, std::vector<char>(buf, buf + len)});
        std::push_heap(delay_heap_.begin(), delay_heap_.end(), std::greater<>());
    }
    if (!delay_thread_.joinable()) delay_thread_ = std::thread([this] { delay_loop(); });
    delay_cv_.notify_one();
}

void Session::delay_loop() {
    std::unique_lock lk(delay_m_);
    while (!delay_stop_) {
        if (delay_heap_.empty()) {
            delay_cv_.wait(lk);
            continue;
        }
        const int64_t due = delay_heap_.front().due;
        const int64_t now = now_us();
        if (due > now) {
            delay_cv_.wait_for(lk, std::chrono::microseconds(due - now));
            continue;
        }
        std::pop_heap(delay_heap_.begin(), delay_heap_.end(), std::greater<>());
        Delayed d = std::move(delay_heap_.back());
        delay_heap_.pop_back();
        lk.unlock();
        if (!muted.load(std::memory_order_relaxed))
            emit(d.ch, d.data.data(), static_cast<int>(d.data.size()), d.sn);
        lk.lock();
    }
}

void Session::stop_delay_thread() {
    {
        std::lock_guard lk(delay_m_);
        delay_stop_ = true;
        delay_heap_.clear();
    }
    delay_cv_.notify_all();
    if (delay_thread_.joinable() && delay_thread_.get_id() != std::this_thread::get_id())
        delay_thread_.join();
    else if (delay_thread_.joinable())
        delay_thread_.detach();
}

int Session::set_faults(const vls_faults* f) {
    if (f) {
        auto bad = [](double p) { return !(p >= 0.0 && p <= 1.0); };
        if (bad(f->loss) || bad(f->duplicate) || bad(f->reorder) || f->delay_ms < 0 ||
            f->jitter_ms < 0)
            return VLS_ER_INVALID_ARG;
    }
    // Held datagrams are released first so that clearing faults loses nothing.
    std::array<std::unique_ptr<Held>, kChannels> release;
    {
        std::lock_guard lk(fault_m_);
        if (f) {
            faults_ = *f;
            rng_ = f->seed;
        } else {
            faults_ = vls_faults{};
            release = std::move(held_);
        }
        faults_on_.store(f != nullptr, std::memory_order_release);
        fault_delay_ms_.store(f ? f->delay_ms : 0, std::memory_order_relaxed);
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!release[ch]) continue;
        std::lock_guard tx(tx_m_[ch]);
        for (int i = 0; i < release[ch]->copies; ++i)
            emit(static_cast<uint8_t>(ch), release[ch]->data.data(),
                 static_cast<int>(release[ch]->data.size()), release[ch]->sn);
    }
    return 0;
}

bool Session::push(uint8_t ch, const char* data, int len, uint32_t sn) {
    return push_impl(ch, data, len, sn, false, false);
}

bool Session::push_impl(uint8_t ch, const char* data, int len, uint32_t sn, bool script,
                        bool is_result) {
    if (closed.load(std::memory_order_relaxed)) return false;
    Channel& c = rx_[ch];
    bool notify;
    {
        std::lock_guard lk(c.m);
        if (c.off) return false;
        const std::size_t add = is_result ? 0 : static_cast<std::size_t>(len);
        if (c.q.size() + c.r_count.load(std::memory_order_relaxed) >= kQueueMaxDatagrams ||
            c.bytes + c.r_bytes.load(std::memory_order_relaxed) + add > kQueueMaxBytes) {
            stats.dropped_full.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Packet p;
        p.len = len;
        p.is_result = is_result;
        p.sn = script ? c.script_sn++ : sn;
        if (!is_result) {
            p.data = c.take_buffer();
            std::memcpy(p.data.get(), data, add);
        }
        c.q.push_back(std::move(p));
        c.bytes += add;
        notify = c.waiters > 0;
    }
    if (notify) c.cv.notify_one();
    return true;
}

int Session::pop_reader(Channel& c, char* buf, int cap, int* sn, unsigned char* lost) {
    Packet p = std::move(c.rq.front());
    c.rq.pop_front();
    c.r_count.store(c.rq.size(), std::memory_order_relaxed);
    if (p.is_result) return p.len;
    c.r_bytes.fetch_sub(static_cast<std::size_t>(p.len), std::memory_order_relaxed);
    const int n = std::min(p.len, cap);
    std::memcpy(buf, p.data.get(), static_cast<std::size_t>(n));
    if (c.rspare.size() < kSpareBuffers) c.rspare.push_back(std::move(p.data));

    bool gap = false;
    const auto d = static_cast<int32_t>(p.sn - c.expected);
    if (!c.have_expected || d == 0) {
        c.expected = p.sn + 1;
    } else if (d > 0) {
        gap = true;
        stats.lost_seen.fetch_add(static_cast<uint64_t>(d), std::memory_order_relaxed);
        c.expected = p.sn + 1;
    }  // d < 0: a late or duplicated datagram, not a loss
    c.have_expected = true;
    if (sn) *sn = static_cast<int>(p.sn);
    if (lost) *lost = gap ? 1 : 0;
    stats.delivered.fetch_add(1, std::memory_order_relaxed);
    stats.delivered_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

int Session::read(char* buf, int cap, int timeoutMs, uint8_t ch, int* sn, unsigned char* lost) {
    using clock = std::chrono::steady_clock;
    if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
    if (forced_any_.load(std::memory_order_acquire)) {
        int r;
        if (take_forced(VLS_OP_READ, ch, &r)) return r;
    }
    const int stall = read_stall_ms.load(std::memory_order_relaxed);
    if (stall > 0) {
        const auto until = clock::now() + std::chrono::milliseconds(stall);
        while (clock::now() < until && !closed.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::min<clock::duration>(
                until - clock::now(), std::chrono::milliseconds(5)));
    }
    const auto deadline = timeoutMs < 0 ? clock::time_point::max()
                                        : clock::now() + std::chrono::milliseconds(timeoutMs);
    Channel& c = rx_[ch];
    for (;;) {
        std::unique_lock rl(c.rm);
        if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
        if (!c.rq.empty()) return pop_reader(c, buf, cap, sn, lost);
        std::unique_lock lk(c.m);
        if (!c.q.empty()) {
            c.rq.swap(c.q);
            c.r_count.store(c.rq.size(), std::memory_order_relaxed);
            c.r_bytes.store(c.bytes, std::memory_order_relaxed);
            c.bytes = 0;
            while (!c.rspare.empty() && c.spare.size() < kSpareBuffers) {
                c.spare.push_back(std::move(c.rspare.back()));
                c.rspare.pop_back();
            }
            lk.unlock();
            return pop_reader(c, buf, cap, sn, lost);
        }
        // Nothing buffered: wait on the writers' lock only, so that other
        // readers and channel switches are not held up meanwhile.
        rl.unlock();
        if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
        if (int st = poll_remote_state()) return st;
        if (clock::now() >= deadline) return VLS_ER_TIMEOUT;
        auto until = deadline;
        if (const int64_t rd = remote_state_deadline())
            until = std::min(until, clock::time_point(std::chrono::microseconds(rd)));
        ++c.waiters;
        c.cv.wait_until(lk, until);
        --c.waiters;
    }
}

void Session::channel_onoff(uint8_t ch, bool on) {
    Channel& c = rx_[ch];
    std::lock_guard rl(c.rm);
    std::lock_guard lk(c.m);
    c.off = !on;
    if (on) {
        // What was discarded while off is not a loss.
        c.have_expected = false;
        return;
    }
    c.q.clear();
    c.rq.clear();
    c.bytes = 0;
    c.r_count.store(0);
    c.r_bytes.store(0);
}

void Session::wake_all() {
    for (auto& c : rx_) {
        std::lock_guard lk(c.m);
        if (c.waiters > 0) c.cv.notify_all();
    }
}

void Session::set_remote_state(int state) {
    int expected = 0;
    if (remote_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel))
        wake_all();
}

void Session::close() {
    closed.store(true, std::memory_order_release);
    stop_delay_thread();
    on_close();
    wake_all();
}

unsigned Session::rt() const {
    const int o = rt_override.load(std::memory_order_relaxed);
    return o >= 0 ? static_cast<unsigned>(o) : measured_rt();
}

void Session::fill_stats(vls_stats* out) const {
    out->written = stats.written.load();
    out->written_bytes = stats.written_bytes.load();
    out->delivered = stats.delivered.load();
    out->delivered_bytes = stats.delivered_bytes.load();
    out->dropped_loss = stats.dropped_loss.load();
    out->duplicated = stats.duplicated.load();
    out->reordered = stats.reordered.load();
    out->dropped_full = stats.dropped_full.load();
    out->lost_seen = stats.lost_seen.load();
}

// --- in-process pairs -------------------------------------------------------

namespace {

class PairSession final : public Session {
  public:
    PairSession() : Session(Kind::Pair) {}
    ~PairSession() override { stop_delay_thread(); }
    std::weak_ptr<Session> peer;             // fixed before the pair is registered
    std::atomic<int64_t> peer_mute_since{-1};  // us; set by the peer's mute

    void set_muted(bool m) {
        muted.store(m, std::memory_order_relaxed);
        if (auto p = peer.lock())
            static_cast<PairSession*>(p.get())->peer_mute_since.store(m ? now_us() : -1);
    }

  protected:
    void emit(uint8_t ch, const char* buf, int len, uint32_t sn) override {
        if (auto p = peer.lock()) p->push(ch, buf, len, sn);
    }
    // A muted peer looks like a silent UDP peer: -23 after the keep-alive time-out.
    int poll_remote_state() override {
        if (int st = remote_state.load(std::memory_order_acquire)) return st;
        const int64_t since = peer_mute_since.load(std::memory_order_relaxed);
        if (since < 0 || now_us() - since < int64_t{ka_timeout_ms.load()} * 1000) return 0;
        int expected = 0;
        remote_state.compare_exchange_strong(expected, VLS_ER_REMOTE_TIMEOUT);
        return remote_state.load(std::memory_order_acquire);
    }
    int64_t remote_state_deadline() override {
        const int64_t since = peer_mute_since.load(std::memory_order_relaxed);
        return since < 0 ? 0 : since + int64_t{ka_timeout_ms.load()} * 1000;
    }
    unsigned measured_rt() const override {
        int d = fault_delay_ms_.load(std::memory_order_relaxed);
        if (auto p = peer.lock()) d += static_cast<PairSession*>(p.get())->fault_delay_ms_.load();
        return static_cast<unsigned>(d);
    }
    void on_close() override {
        if (auto p = peer.lock()) p->set_remote_state(VLS_ER_CLOSED_BY_REMOTE);
    }
};

// --- scripted sessions ------------------------------------------------------

class ScriptSession final : public Session {
  public:
    ScriptSession() : Session(Kind::Script) {}
    ~ScriptSession() override { stop_delay_thread(); }
    struct Written {
        uint8_t ch;
        uint64_t time_us;
        std::vector<char> data;
    };
    std::mutex wm;
    std::condition_variable wcv;
    std::deque<Written> written;
    std::atomic<int> write_result{0};

    int take(unsigned char* ch, void* buf, int cap, uint64_t* timeUs, int timeoutMs) {
        std::unique_lock lk(wm);
        const auto pred = [&] { return !written.empty() || closed.load(); };
        if (timeoutMs < 0)
            wcv.wait(lk, pred);
        else
            wcv.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
        if (closed.load()) return VLS_ER_INVALID_SID;
        if (written.empty()) return VLS_ER_TIMEOUT;
        Written w = std::move(written.front());
        written.pop_front();
        lk.unlock();
        const int n = std::min(static_cast<int>(w.data.size()), cap);
        if (n > 0) std::memcpy(buf, w.data.data(), static_cast<std::size_t>(n));
        if (ch) *ch = w.ch;
        if (timeUs) *timeUs = w.time_us;
        return n;
    }
    int count() {
        std::lock_guard lk(wm);
        return static_cast<int>(written.size());
    }

  protected:
    void emit(uint8_t ch, const char* buf, int len, uint32_t) override {
        {
            std::lock_guard lk(wm);
            written.push_back({ch, static_cast<uint64_t>(now_us()), std::vector<char>(buf, buf + len)});
        }
        wcv.notify_all();
    }
    int write_precheck() override { return write_result.load(std::memory_order_relaxed); }
    void on_close() override {
        { std::lock_guard lk(wm); }
        wcv.notify_all();
    }
};

ScriptSession* as_script(const SessionPtr& s) {
    return s && s->kind == Kind::Script ? static_cast<ScriptSession*>(s.get()) : nullptr;
}

}  // namespace

int pair_create(int* a, int* b) {
    auto sa = std::make_shared<PairSession>();
    auto sb = std::make_shared<PairSession>();
    sa->peer = sb;
    sb->peer = sa;
    *a = register_session(sa);
    *b = register_session(sb);
    return 0;
}

int pair_set_mute(Session& s, bool m) {
    if (s.kind != Kind::Pair) return 1;
    static_cast<PairSession&>(s).set_muted(m);
    return 0;
}

int script_create(int* sid) {
    *sid = register_session(std::make_shared<ScriptSession>());
    return 0;
}

int script_inject(const SessionPtr& s, uint8_t ch, const void* buf, int len) {
    if (!as_script(s)) return VLS_ER_INVALID_SID;
    s->push_impl(ch, static_cast<const char*>(buf), len, 0, true, false);
    return 0;
}

int script_inject_result(const SessionPtr& s, uint8_t ch, int result) {
    if (!as_script(s)) return VLS_ER_INVALID_SID;
    s->push_impl(ch, nullptr, result, 0, true, true);
    return 0;
}

int script_take(const SessionPtr& s, unsigned char* ch, void* buf, int cap, uint64_t* t,
                int timeoutMs) {
    auto* sc = as_script(s);
    return sc ? sc->take(ch, buf, cap, t, timeoutMs) : VLS_ER_INVALID_SID;
}

int script_count(const SessionPtr& s) {
    auto* sc = as_script(s);
    return sc ? sc->count() : VLS_ER_INVALID_SID;
}

int script_set_write_result(const SessionPtr& s, int r) {
    auto* sc = as_script(s);
    if (!sc) return VLS_ER_INVALID_SID;
    sc->write_result.store(r);
    return 0;
}

}  // namespace vls
