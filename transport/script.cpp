// Scripted sessions for unit tests: the test injects what a peer would send and
// takes back what was written, with its time.
#include "script.hpp"

#include <algorithm>

#include "registry.hpp"

namespace vls {

namespace {

// A test session with no real peer: tests put packets into the receive queues through push_impl,
// and what write sends collects in written until take removes it.
class ScriptSession final : public Session {
  public:
    ScriptSession() : Session(Kind::Script) {}
    ~ScriptSession() override { stop_delay_thread(); }
    struct Written {
        uint8_t ch;
        uint64_t time_us;
        std::vector<char> data;
    };
    // Guards what was written; emit takes it under the writer's locks.
    Mutex wm VLS_ACQUIRED_AFTER(Session::fault_m_);
    CondVar wcv;
    std::deque<Written> written VLS_GUARDED_BY(wm);
    // Returned by write_precheck. Negative makes write fail with that value before anything is
    // counted or sent, positive replaces the returned length though the datagram still goes out,
    // and 0 changes nothing.
    std::atomic<int> write_result{0};

    // script_take, on this session.
    int take(unsigned char* ch, void* buf, int cap, uint64_t* timeUs, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        UniqueLock lk(wm);
        while (written.empty() && !closed.load()) {
            if (timeoutMs < 0) {
                wcv.wait(lk);
            } else {
                if (std::chrono::steady_clock::now() >= until) break;
                wcv.wait_until(lk, until);
            }
        }
        // Closing wins over queued data: datagrams still in written are no longer handed out.
        if (closed.load()) return VLS_ER_INVALID_SID;
        if (written.empty()) return VLS_ER_TIMEOUT;
        Written w = std::move(written.front());
        written.pop_front();
        // w now owns the data, so the copy needs no lock and does not hold up a writer in emit.
        lk.unlock();
        // A datagram longer than cap is cut, and its rest is lost because it has already left the
        // queue.
        const int n = std::min(static_cast<int>(w.data.size()), cap);
        if (n > 0) std::memcpy(buf, w.data.data(), static_cast<std::size_t>(n));
        if (ch) *ch = w.ch;
        if (timeUs) *timeUs = w.time_us;
        return n;
    }
    // How many datagrams written wait to be taken.
    int count() {
        Lock lk(wm);
        return static_cast<int>(written.size());
    }

  protected:
    // Records the datagram and its time for the test to take.
    void emit(uint8_t ch, const char* buf, int len, uint32_t) override {
        {
            Lock lk(wm);
            written.push_back(
                {ch, static_cast<uint64_t>(now_us()), std::vector<char>(buf, buf + len)});
        }
        wcv.notify_all();
    }
    // The result the test set for writes.
    int write_precheck() override { return write_result.load(std::memory_order_relaxed); }
    // Wakes a test waiting in take, which then sees the session closed.
    void on_close() override {
        { Lock lk(wm); }
        wcv.notify_all();
    }
};

// The scripted session s is, or null.
ScriptSession* as_script(const SessionPtr& s) {
    return s && s->kind == Kind::Script ? static_cast<ScriptSession*>(s.get()) : nullptr;
}

}  // namespace

int script_create(int* sid) {
    *sid = register_session(std::make_shared<ScriptSession>());
    return 0;
}

// Returns 0 for any script session, even when push_impl drops the packet because the channel is
// off or full.
int script_inject(const SessionPtr& s, uint8_t ch, const void* buf, int len) {
    if (!as_script(s)) return VLS_ER_INVALID_SID;
    s->push_impl(ch, static_cast<const char*>(buf), len, 0, true, false);
    return 0;
}

// The result travels in the length field and takes its place in the queue, so a read returns it
// after the packets injected earlier.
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
