// Generic session behaviour: reads, writes, receive queues, channel switches,
// closing and statistics.
#include "session.hpp"

#include <algorithm>

namespace vls {

// A std::thread destroyed while still joinable terminates the process, so the delay thread is
// stopped before the members go.
Session::~Session() {
    stop_delay_thread();
}

int Session::write(const char* buf, int len, uint8_t ch) {
    if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
    // The flag spares calls without forced results the search in take_forced; when it finds none
    // for this op and channel, the write goes on as usual.
    if (forced_any_.load(std::memory_order_acquire)) {
        int r;
        if (take_forced(VLS_OP_WRITE, ch, &r)) return r;
    }
    if (int st = poll_remote_state()) return st;
    // A negative result ends the write before a serial number is taken. A positive one only
    // replaces the return value: the datagram is still counted and sent.
    const int over = write_precheck();
    if (over < 0) return over;
    const int ret = over > 0 ? over : len;

    stats.written.fetch_add(1, std::memory_order_relaxed);
    stats.written_bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);

    // Serial numbers are taken and emitted under one per-channel lock so that
    // concurrent writers never deliver them out of order.
    Lock tx(tx_[ch].m);
    // The number is used up even when the session is muted, so the next datagram that does go out
    // shows the reader a gap.
    const uint32_t sn = tx_[ch].sn++;
    if (muted.load(std::memory_order_relaxed)) return ret;
    if (!faults_on_.load(std::memory_order_acquire)) {
        emit(ch, buf, len, sn);
        return ret;
    }
    return write_faulty(ch, buf, len, sn, ret);
}

bool Session::push(uint8_t ch, const char* data, int len, uint32_t sn) {
    return push_impl(ch, data, len, sn, false, false);
}

// For data, len must lie between 0 and VLS_MAX_DATAGRAM, the size of the buffer take_buffer hands
// out; it is not checked here.
bool Session::push_impl(uint8_t ch, const char* data, int len, uint32_t sn, bool script,
                        bool is_result) {
    if (closed.load(std::memory_order_relaxed)) return false;
    Channel& c = rx_[ch];
    bool notify;
    {
        Lock lk(c.m);
        if (c.off) return false;
        // A bare result carries its value in len, which may be negative, so it counts as no bytes,
        // though it still takes one place in the queue.
        const std::size_t add = is_result ? 0 : static_cast<std::size_t>(len);
        // The bound covers both queues: with 8000 datagrams in rq and 192 in q, the next one is
        // dropped. The reader's share is read from atomics because rm is not held here.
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
        // Read under m, where readers count themselves in; the notify then happens outside the
        // lock, so the woken reader does not run straight into it.
        notify = c.waiters > 0;
    }
    if (notify) c.cv.notify_one();
    return true;
}

int Session::pop_reader(Channel& c, char* buf, int cap, int* sn, unsigned char* lost) {
    Packet p = std::move(c.rq.front());
    c.rq.pop_front();
    c.r_count.store(c.rq.size(), std::memory_order_relaxed);
    // A bare result leaves *sn, *lost and the loss detection untouched.
    if (p.is_result) return p.len;
    // The full length is taken off, not the n bytes copied, because push_impl added the full
    // length.
    c.r_bytes.fetch_sub(static_cast<std::size_t>(p.len), std::memory_order_relaxed);
    const int n = std::min(p.len, cap);
    std::memcpy(buf, p.data.get(), static_cast<std::size_t>(n));
    // The buffer goes to rspare because only rm is held; read hands it back to the writers at its
    // next swap.
    if (c.rspare.size() < kSpareBuffers) c.rspare.push_back(std::move(p.data));

    bool gap = false;
    // The signed difference survives wraparound: with 0xFFFFFFFF expected and 1 arriving, d is 2,
    // for the missing 0xFFFFFFFF and 0. With 5 expected, 8 counts three lost and makes 9 the next;
    // a late 6 is then delivered, but the count stays at three.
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
    // The stall runs before the deadline is set, so it adds to timeoutMs. It sleeps at most 5 ms
    // at a time to notice a close soon.
    const int stall = read_stall_ms.load(std::memory_order_relaxed);
    if (stall > 0) {
        const auto until = clock::now() + std::chrono::milliseconds(stall);
        while (clock::now() < until && !closed.load(std::memory_order_acquire))
            std::this_thread::sleep_for(
                std::min<clock::duration>(until - clock::now(), std::chrono::milliseconds(5)));
    }
    const auto deadline = timeoutMs < 0 ? clock::time_point::max()
                                        : clock::now() + std::chrono::milliseconds(timeoutMs);
    Channel& c = rx_[ch];
    for (;;) {
        UniqueLock rl(c.rm);
        if (closed.load(std::memory_order_acquire)) return VLS_ER_INVALID_SID;
        // What is in rq is older than anything in q, so it is served first to keep the order.
        if (!c.rq.empty()) return pop_reader(c, buf, cap, sn, lost);
        UniqueLock lk(c.m);
        if (!c.q.empty()) {
            // rq is empty here, so the swap takes the whole backlog and leaves q empty, whatever
            // its length. Both locks are held, so writers see the counts move together.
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
        // Checked only after the queues, so a timeoutMs of 0 still returns a datagram already
        // queued.
        if (clock::now() >= deadline) return VLS_ER_TIMEOUT;
        auto until = deadline;
        // The remote state may change at that time without a wakeup, so the wait ends there and
        // the loop polls it again.
        if (const int64_t rd = remote_state_deadline())
            until = std::min(until, clock::time_point(std::chrono::microseconds(rd)));
        lk.unlock();
        if (receive_direct(until)) continue;
        lk.lock();
        // A datagram pushed while m was released found no waiter to notify, so q is looked at
        // again before waiting.
        if (!c.q.empty()) continue;
        ++c.waiters;
        c.cv.wait_until(lk, until);
        --c.waiters;
    }
}

void Session::channel_onoff(uint8_t ch, bool on) {
    // Datagrams that arrived before the switch are handled under the old setting. This precedes
    // the locks because push takes c.m, and the mutexes are not recursive.
    receive_pending();
    Channel& c = rx_[ch];
    Lock rl(c.rm);
    Lock lk(c.m);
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
        Lock lk(c.m);
        if (c.waiters > 0) c.cv.notify_all();
    }
    wake_direct();
}

void Session::set_remote_state(int state) {
    // Only the first state sticks: after -22, a later -23 changes nothing and wakes nobody.
    int expected = 0;
    if (remote_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel))
        wake_all();
}

void Session::close() {
    // Set before the wakeup so that woken readers find it and return VLS_ER_INVALID_SID, even with
    // datagrams still queued.
    closed.store(true, std::memory_order_release);
    stop_delay_thread();
    on_close();
    wake_all();
}

unsigned Session::rt() const {
    const int o = rt_override.load(std::memory_order_relaxed);
    // An override of 0 counts as set; any negative value means none.
    return o >= 0 ? static_cast<unsigned>(o) : measured_rt();
}

// Each counter is loaded on its own, so during traffic the figures need not belong to one instant.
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

}  // namespace vls
