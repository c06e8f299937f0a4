// The session object every kind of session shares (pairs, UDP, scripted): what
// the C entry points call on it, its per-channel receive queues (session.cpp)
// and its fault layer (faults.cpp, delay.cpp).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "sync.hpp"
#include "vidlane/vidlane_session.h"

namespace vls {

constexpr int kChannels = 256;
// A receive queue holds at most this many datagrams or bytes; beyond, drop-tail.
constexpr std::size_t kQueueMaxDatagrams = 8192;
constexpr std::size_t kQueueMaxBytes = 16u << 20;
// Spare buffers kept per channel so a steady stream does not hit the allocator.
constexpr std::size_t kSpareBuffers = 512;

// The steady clock, in microseconds.
inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using Buffer = std::unique_ptr<char[]>;

struct Packet {
    Buffer data;  // VLS_MAX_DATAGRAM bytes, len used
    int32_t len = 0;
    uint32_t sn = 0;
    bool is_result = false;  // scripted bare result: len holds the result
};

struct Counters {
    std::atomic<uint64_t> written{0}, written_bytes{0}, delivered{0}, delivered_bytes{0},
        dropped_loss{0}, duplicated{0}, reordered{0}, dropped_full{0}, lost_seen{0};
};

// Receive side of one channel. Writers append to q under m; readers move the
// whole of q into their own rq in one step and then serve from rq under rm
// only, so a busy writer and reader rarely meet on the same lock.
struct Channel {
    // Guards the reader's side; held only briefly, never across a wait.
    Mutex rm VLS_ACQUIRED_BEFORE(m);
    std::deque<Packet> rq VLS_GUARDED_BY(rm);
    std::vector<Buffer> rspare VLS_GUARDED_BY(rm);
    std::atomic<std::size_t> r_count{0}, r_bytes{0};  // size of rq, for the queue bound
    bool have_expected VLS_GUARDED_BY(rm) = true;     // lost detection
    uint32_t expected VLS_GUARDED_BY(rm) = 0;         // the next serial number expected

    // Guards the writers' side; readers wait on cv under it.
    Mutex m;
    CondVar cv;
    std::deque<Packet> q VLS_GUARDED_BY(m);
    std::vector<Buffer> spare VLS_GUARDED_BY(m);
    std::size_t bytes VLS_GUARDED_BY(m) = 0;
    int waiters VLS_GUARDED_BY(m) = 0;
    bool off VLS_GUARDED_BY(m) = false;
    uint32_t script_sn VLS_GUARDED_BY(m) = 0;  // serial numbers of injected datagrams

    // A buffer for one datagram: a spare one while there is one.
    Buffer take_buffer() VLS_REQUIRES(m) {
        if (!spare.empty()) {
            Buffer b = std::move(spare.back());
            spare.pop_back();
            return b;
        }
        return Buffer(new char[VLS_MAX_DATAGRAM]);
    }
};

// Datagram held by the fault layer (reordering, delay).
struct Held {
    std::vector<char> data;
    uint32_t sn = 0;
    int copies = 1;
};

// A result forced on the next reads or writes.
struct Forced {
    int op;
    int channel;  // -1: any
    int result;
    int count;
};

enum class Kind { Pair, Udp, Script };

class Session {
  public:
    explicit Session(Kind k) : kind(k) {}
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Entry points behind the C API.
    // Sends len bytes on the channel, through the fault layer when it is on;
    // len, or the result that stopped it (forced, the remote state, the kind's own).
    int write(const char* buf, int len, uint8_t ch);
    // Takes the channel's next datagram into buf (up to cap bytes; the rest is
    // dropped), waiting up to timeoutMs (negative: without end): its length, a
    // bare result queued, VLS_ER_TIMEOUT, the remote state or VLS_ER_INVALID_SID;
    // *sn its serial number, *lost whether datagrams before it went missing.
    int read(char* buf, int cap, int timeoutMs, uint8_t ch, int* sn, unsigned char* lost);
    // Switches receiving on the channel on or off: off drops what is queued and
    // what comes; on starts loss detection afresh.
    void channel_onoff(uint8_t ch, bool on);
    void close();  // local close, called once by whoever removed the SID
    // The round trip the session reports, in ms: the override when set, else measured.
    unsigned rt() const;

    // Sets the fault layer (null: off, and datagrams held back for reordering go
    // on); VLS_ER_INVALID_ARG for a rate outside [0, 1] or a negative time.
    int set_faults(const vls_faults* f);
    // Makes the next count reads or writes (op) of the channel (-1: any) return result.
    int force_result(int op, int channel, int result, int count);
    // The session's counters into *out.
    void fill_stats(vls_stats* out) const;
    // What sealing counted: nothing for a kind that does not seal.
    virtual void fill_crypto_stats(vls_crypto_stats* out) const { *out = vls_crypto_stats{}; }

    // Queues a received datagram on a channel (peer writes, UDP receive, inject).
    // Returns false when dropped (channel off or queue full).
    bool push(uint8_t ch, const char* data, int len, uint32_t sn);
    // push, or a scripted injection: script, serial numbers of its own;
    // is_result, a bare result (len) instead of data.
    bool push_impl(uint8_t ch, const char* data, int len, uint32_t sn, bool script, bool is_result);
    // Sets the remote state (-22 or -23) once and wakes every reader.
    void set_remote_state(int state);
    // Wakes every reader, on its channel or inside receive_direct.
    void wake_all();

    const Kind kind;
    int sid = -1;
    std::atomic<bool> closed{false};
    std::atomic<int> remote_state{0};
    std::atomic<bool> muted{false};
    std::atomic<int> rt_override{-1};
    std::atomic<int> read_stall_ms{0};
    std::atomic<int> ka_interval_ms{250};
    std::atomic<int> ka_timeout_ms{5000};
    Counters stats;

  protected:
    // Hands one datagram to the peer/wire/record. Called from writers and the
    // delay thread; must be thread-safe.
    virtual void emit(uint8_t ch, const char* buf, int len, uint32_t sn) = 0;
    // Mode-specific result that overrides a write before anything is sent (0: none).
    virtual int write_precheck() { return 0; }
    // Mode-specific remote state evaluated lazily by readers and writers.
    virtual int poll_remote_state() { return remote_state.load(std::memory_order_acquire); }
    // Earliest time (us) at which poll_remote_state may change by itself; 0: never.
    virtual int64_t remote_state_deadline() { return 0; }
    // The round trip this kind measures, in ms; 0: none.
    virtual unsigned measured_rt() const { return 0; }
    // What this kind does once the session is closed here (tell the peer, stop threads).
    virtual void on_close() {}
    // Lets a reader that found nothing queued receive from the wire itself until
    // something arrives, it is woken (wake_all) or until passes, instead of waiting
    // for another thread to receive and hand over. False when that is not for this
    // reader now (another thread receives): it then waits on its channel, until
    // the time this may have brought forward to look again.
    virtual bool receive_direct(std::chrono::steady_clock::time_point& until) {
        (void)until;
        return false;
    }
    // Wakes a reader inside receive_direct; wake_all calls it.
    virtual void wake_direct() {}
    // Receives at once what the wire holds (channel_onoff calls it first).
    virtual void receive_pending() {}
    // Stops the delay line for good and drops what it holds; joins its thread
    // (detaches it when called from it). Each kind calls it first in its
    // destructor, so that the delay thread never emits through a kind already gone.
    void stop_delay_thread();

  private:
    // Takes one forced result of the op on the channel into *result: 1 when there was one.
    int take_forced(int op, uint8_t ch, int* result);
    // The write's way through the fault layer; returns ret.
    int write_faulty(uint8_t ch, const char* buf, int len, uint32_t sn, int ret)
        VLS_REQUIRES(tx_[ch].m);
    // Emits copies of the datagram now (due 0), or puts them on the delay line
    // for due (us) and starts its thread when it has none.
    void emit_copies(uint8_t ch, const char* buf, int len, uint32_t sn, int copies, int64_t due);
    // The delay thread: emits each delayed datagram at its due time, in order,
    // until stop_delay_thread.
    void delay_loop();
    // Serves the oldest datagram of the reader's queue into buf, and counts a
    // gap in serial numbers before it as lost.
    int pop_reader(Channel& c, char* buf, int cap, int* sn, unsigned char* lost) VLS_REQUIRES(c.rm);
    // The fault layer's next number from its seeded generator.
    uint64_t rng_next() VLS_REQUIRES(fault_m_);
    // The next number as a draw in [0, 1).
    double rng_unit() VLS_REQUIRES(fault_m_) {
        return static_cast<double>(rng_next() >> 11) * 0x1.0p-53;
    }

    std::array<Channel, kChannels> rx_;
    struct Tx {
        // Guards the channel's serial numbers: they are taken and emitted under it.
        Mutex m VLS_ACQUIRED_BEFORE(Session::fault_m_);
        uint32_t sn VLS_GUARDED_BY(m) = 0;
    };
    std::array<Tx, kChannels> tx_;

    std::atomic<bool> faults_on_{false};
    std::atomic<bool> forced_any_{false};
    // Guards the forced results.
    Mutex forced_m_;
    std::vector<Forced> forced_ VLS_GUARDED_BY(forced_m_);

  protected:
    // Guards the fault settings, the generator and the datagrams held back for
    // reordering. A write takes it under its Tx::m; emits under it take the
    // receiving side's Channel::m (a pair) or a derived session's own lock, which
    // say so with VLS_ACQUIRED_AFTER(Session::fault_m_).
    Mutex fault_m_ VLS_ACQUIRED_BEFORE(delay_m_, Channel::m);

  private:
    vls_faults faults_ VLS_GUARDED_BY(fault_m_){};
    uint64_t rng_ VLS_GUARDED_BY(fault_m_) = 0;
    std::array<std::unique_ptr<Held>, kChannels> held_ VLS_GUARDED_BY(fault_m_);

    // Delay line: datagrams become visible to emit() at their due time.
    struct Delayed {
        int64_t due;
        uint64_t seq;
        uint8_t ch;
        uint32_t sn;
        std::vector<char> data;
        // The heap's order: the earliest due first, and at one due the first written.
        bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    // Guards the delay line and its stop; no lock is taken under it.
    Mutex delay_m_;
    CondVar delay_cv_;
    std::vector<Delayed> delay_heap_ VLS_GUARDED_BY(delay_m_);
    uint64_t delay_seq_ VLS_GUARDED_BY(delay_m_) = 0;
    bool delay_stop_ VLS_GUARDED_BY(delay_m_) = false;
    // Started under delay_m_ while delay_stop_ is false; joined once it is true,
    // when nothing starts it any more.
    std::thread delay_thread_;

  protected:
    std::atomic<int> fault_delay_ms_{0};  // for RT estimates of pairs
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace vls
