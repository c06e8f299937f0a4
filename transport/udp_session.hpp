// The UDP session: one connected socket, its I/O thread, sealing when it
// encrypts. Writers send from their own threads; a reader that finds its
// channel empty receives for every channel itself while it waits; the I/O
// thread keeps the pings, keep-alives and the remote time-out, and receives
// while no reader does.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "session.hpp"

namespace vls::udp {

constexpr int kBatch = 64;
constexpr int kRecvSlot = 2048;
constexpr int kPingIntervalUs = 1000000;
constexpr int kCloseCopies = 3;
// How long a reader waits on its channel before it looks whether it may poll the
// socket itself, while another thread polls it.
constexpr std::chrono::milliseconds kStandby{2};
// How often the I/O thread looks whether readers still poll the socket.
constexpr std::chrono::milliseconds kReaderCheck{10};

class UdpSession final : public Session {
  public:
    // Takes over fd, a UDP socket connected to the peer; client: the connector's
    // end; sealer: null for a plain session; ack: the handshake answer a
    // listener's session repeats when its HELLO_COOKIE comes again.
    UdpSession(int fd, bool client, std::unique_ptr<Sealer> sealer, std::vector<char> ack = {});
    // Stops the delay and I/O threads and closes the session's descriptors.
    ~UdpSession() override;

    // Starts the I/O thread; the connector's end sends its first ping at once.
    void start();
    // Sends the handshake answer again, unless there is none or the session is muted.
    void resend_ack();
    // Whether the session seals, and what its sealer counted.
    void fill_crypto_stats(vls_crypto_stats* out) const override;

  protected:
    // Sends one datagram of a channel, sealed when the session encrypts; a
    // keep-alive is then not needed this interval.
    void emit(uint8_t ch, const char* buf, int len, uint32_t sn) override;
    // The smoothed ping round trip in whole milliseconds (at least 1); 0 before any pong.
    unsigned measured_rt() const override;
    // Tells the peer kCloseCopies times (unless muted) and stops the I/O thread.
    void on_close() override;

    // A reader that finds its channel empty receives for every channel itself while
    // it waits, so a datagram wakes the thread that wants it and nothing is handed
    // over between threads. One thread at a time polls the socket (poller_); other
    // readers wait on their channels, woken by what it receives, and look again
    // every kStandby in case it went away. The I/O thread polls the socket only
    // when no reader polls it, polled it or asked to since its last look
    // (check_readers).
    bool receive_direct(std::chrono::steady_clock::time_point& until) override;
    // What reached the socket before a channel is switched is received first, as
    // the I/O thread would have, so that the switch treats it as it did.
    void receive_pending() override;
    // Wakes the reader inside receive_direct.
    void wake_direct() override;

  private:
    // The reader's wait set: the socket and dwake_, registered once, so that a
    // wait per datagram costs no registration (a ppoll sets both up each time).
    void open_reader_poll();
    // Waits until the socket is readable, dwake_ is signalled or *tp (null: no
    // limit) passes.
    void wait_readable(const timespec* tp, bool* readable, bool* woken);

    // Sends n bytes as they are; a full send buffer is waited on once, briefly,
    // then the datagram is dropped.
    void send_raw(const char* p, int n);
    // Sends one datagram of the kind, sealed when the session encrypts.
    void send_msg(uint8_t kind, uint8_t ch, uint32_t sn, const char* payload, int len);
    // Sends a datagram of the session itself (channel 0, serial 0), unless muted.
    void send_ctrl(uint8_t kind, const char* payload, int len);
    // Sends a ping stamped with now; the next is due kPingIntervalUs later.
    void send_ping(int64_t now);

    // Receives and handles what the socket holds, in order, whoever calls it.
    void receive_all();
    // Handles one received datagram of n bytes: opens it when the session seals,
    // queues data on its channel, answers a ping, takes a pong into the round
    // trip and a close into the remote state.
    void handle(const char* p, int n, int64_t now) VLS_REQUIRES(rx_m_);

    // The I/O thread: ticks when due and polls the socket while no reader does,
    // until stop_io.
    void io_loop();
    // Stops the I/O thread: joins it, or detaches it when called from it; once.
    void stop_io();
    // Marks the peer timed out after ka_timeout_ms of silence, and sends the ping
    // and the keep-alive that are due.
    void tick(int64_t now);
    // When the I/O thread looks again: at the next ping, keep-alive check or the
    // moment the peer would have been silent too long, so that a session with
    // traffic wakes it a few times a second, not at a fixed step; at least every
    // keep-alive interval (at most 250 ms; a quarter of the time-out when that is
    // shorter), so that a changed setting or readers gone are seen within it.
    int64_t next_due(int64_t now) const;
    // No reader polls the socket, polled it or asked to since the last look: the
    // socket is the I/O thread's to poll again, so that what arrives while nobody
    // reads is received and queued within about a tick (next_due), not left to the
    // socket's buffer. True when the I/O thread should look again within kReaderCheck (the
    // socket is free, readers may have left); a reader polling it now is looked at
    // again at the next tick, so that a waiting reader costs no extra wake-ups.
    bool check_readers();
    // True when a reader asked for the socket since the last look.
    bool readers_want();

    int fd_;
    int efd_ = -1;
    const bool client_;
    const std::vector<char> ack_;
    const std::unique_ptr<Sealer> sealer_;  // null: plain session
    struct {
        std::atomic<uint64_t> sealed{0}, opened{0}, forged{0}, replayed{0}, too_old{0};
    } cs_;
    Mutex stop_m_;  // guards the I/O thread's start and its join
    std::thread io_ VLS_GUARDED_BY(stop_m_);
    std::atomic<bool> sent_recently_{false};
    std::atomic<int64_t> srtt_us_{-1};
    std::atomic<int64_t> last_recv_{0};
    std::atomic<int64_t> next_ping_{0};
    // Whoever receives from the socket (the I/O thread or a reader) holds rx_m_.
    Mutex rx_m_;
    std::vector<char> rbufs_ VLS_GUARDED_BY(rx_m_) =
        std::vector<char>(static_cast<std::size_t>(kBatch) * kRecvSlot);
    mmsghdr msgs_[kBatch] VLS_GUARDED_BY(rx_m_);
    iovec iov_[kBatch] VLS_GUARDED_BY(rx_m_);
    bool msgs_ready_ VLS_GUARDED_BY(rx_m_) = false;
    bool seen_peer_ VLS_GUARDED_BY(rx_m_) = false;
    // Whether a thread polls the socket; how often a reader did, and how often
    // one found another polling. dwake_ wakes the reader that polls.
    std::atomic<bool> poller_{false};
    std::atomic<uint64_t> direct_reads_{0};
    std::atomic<uint64_t> wanted_{0};
    int dwake_ = -1;
    // The reader's wait set (open_reader_poll); -1: readers use ppoll instead.
    static constexpr uint32_t kSocketTag = 0;
    static constexpr uint32_t kWakeTag = 1;
    int rpoll_ = -1;
    // Set once epoll_pwait2 is found missing (older kernels), for every session.
    static std::atomic<bool> no_pwait2_;
    // Owned by the I/O thread.
    int64_t last_ka_ = 0;
    uint64_t reads_seen_ = 0;
    uint64_t wanted_seen_ = 0;
    bool readers_idle_ = true;
};

}  // namespace vls::udp
