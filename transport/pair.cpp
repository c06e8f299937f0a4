// In-process session pairs: what one end writes is pushed straight into the
// other's receive queues.
#include "pair.hpp"

#include "registry.hpp"

namespace vls {

namespace {

class PairSession final : public Session {
  public:
    PairSession() : Session(Kind::Pair) {}
    ~PairSession() override { stop_delay_thread(); }
    std::weak_ptr<Session> peer;               // fixed before the pair is registered
    std::atomic<int64_t> peer_mute_since{-1};  // us; set by the peer's mute

    // Stops (or resumes) this end's sending, and tells the peer since when it is silent.
    void set_muted(bool m) {
        muted.store(m, std::memory_order_relaxed);
        if (auto p = peer.lock())
            static_cast<PairSession*>(p.get())->peer_mute_since.store(m ? now_us() : -1);
    }

  protected:
    // Queues the datagram straight on the peer's channel.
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
    // When the peer's silence becomes a time-out; 0 while it is not muted.
    int64_t remote_state_deadline() override {
        const int64_t since = peer_mute_since.load(std::memory_order_relaxed);
        return since < 0 ? 0 : since + int64_t{ka_timeout_ms.load()} * 1000;
    }
    // The fault layers' delays of both ends.
    unsigned measured_rt() const override {
        int d = fault_delay_ms_.load(std::memory_order_relaxed);
        if (auto p = peer.lock()) d += static_cast<PairSession*>(p.get())->fault_delay_ms_.load();
        return static_cast<unsigned>(d);
    }
    // The peer sees the session closed by its remote.
    void on_close() override {
        if (auto p = peer.lock()) p->set_remote_state(VLS_ER_CLOSED_BY_REMOTE);
    }
};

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

}  // namespace vls
