// Side-by-side comparison on the same work over UDP on loopback: our library
// (a UDP session, one server and one client channel, avSendFrameData ->
// avRecvFrameData2) against raw UDP datagrams of the same sizes (chunk framing of
// our own, receiver reassembles) and against SRT in live mode (message API,
// default latency). Each contender streams the same 30 fps frames at 4, 20 and
// 100 Mbit/s through a relay process on loopback that drops server-to-client
// datagrams with one seeded RNG (0 %, 1 %, 5 %), so that all three see the same
// loss process and the relay's own CPU is not counted.
//
// Every cell runs in a fresh process (this program re-executed with --cell), so
// CPU time (getrusage) and peak memory (VmHWM) belong to that cell alone.
//
// With --recovery it runs the chunk-recovery table instead: our library with and
// without recovery, raw UDP, SRT at its default latency and at our budget, round
// trips of 0, 20 and 100 ms added by the relay, and a cell with one 150 ms outage.
//
// usage: vidlane_bench_compare_live [--seconds S] [--out DIR] [--quick | --recovery]
//        vidlane_bench_compare_live --cell CONTENDER RATE_MBIT LOSS_PCT [--rtt MS] [--outage MS]
//                                   [--seconds S] [--out DIR]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"

#ifdef VIDLANE_BENCH_HAVE_SRT
#include <srt/srt.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kChunk = 1024;             // our library's chunk size; the baselines use the same
constexpr int kChunkHeader = 12;         // frame number, chunk index, chunk count, frame size
constexpr int kFrameHeader = 16;         // frame number, size, send time (ns) at the frame's start
constexpr int kFrameTrailer = 4;         // frame number again at the end
constexpr uint64_t kLossSeed = 0x5EEDF00Dull;
// Pacing used for our library and for raw UDP: a 1 ms sleep after every 32
// packets, room for about 250 Mbit/s, so even 100 Mbit/s frames leave in ~13 ms.
constexpr uint16_t kPaceInterval = 32;
constexpr uint16_t kPaceDelayMs = 1;
constexpr int kClientBufKb = 4096;       // holds several 100 Mbit/s frames (417 KB each)
constexpr int kSocketBuf = 4 << 20;
constexpr auto kPollSleep = std::chrono::microseconds(500);  // receiver poll of our library

// --- small helpers --------------------------------------------------------

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Seeded drop decision, the same sequence wherever it is used.
class Dropper {
  public:
    explicit Dropper(double loss) : loss_(loss) {}
    bool drop() { return loss_ > 0 && static_cast<double>(splitmix(state_) >> 11) * 0x1p-53 < loss_; }

  private:
    double loss_;
    uint64_t state_ = kLossSeed;
};

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

int udpSocket(sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int sz = kSocketBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (bound) *bound = a;
    return fd;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// CPU and wall clock at the start of streaming.
struct Mark {
    double cpu = 0;
    Clock::time_point wall = Clock::now();
    void take() {
        cpu = cpuSeconds();
        wall = Clock::now();
    }
};

// --- the relay process ------------------------------------------------------

// Forwards datagrams between the client (front socket) and the server (back
// socket, towards the address the server last sent from); drops server-to-client datagrams once loss is switched on. Runs in a
// child process forked before any thread exists; talks to the parent over a
// socketpair: the server port, then 'L' (loss on), then EOF (report and exit).
class Relay {
  public:
    // oneWayMs delays every datagram, both ways; outageMs > 0 drops every
    // server-to-client datagram for that long, 1.5 s after loss is switched on.
    bool start(double loss, int oneWayMs = 0, int outageMs = 0) {
        sockaddr_in front{};
        front_ = udpSocket(&front);
        back_ = udpSocket(nullptr);
        int sv[2];
        if (front_ < 0 || back_ < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        // The relay must never be the one that drops for want of buffer space.
        const int sz = 16 << 20;
        for (int fd : {front_, back_}) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
        }
        frontPort_ = ntohs(front.sin_port);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(sv[0]);
            run(sv[1], loss, oneWayMs, outageMs);  // never returns
        }
        close(sv[1]);
        close(front_);
        close(back_);
        ctl_ = sv[0];
        return true;
    }
    unsigned short frontPort() const { return frontPort_; }
    void setTarget(unsigned short port) { (void)!write(ctl_, &port, sizeof port); }
    void lossOn() { (void)!write(ctl_, "L", 1); }
    // Ends the relay; returns its counts of forwarded and dropped datagrams.
    std::pair<uint64_t, uint64_t> stop() {
        uint64_t counts[2] = {0, 0};
        if (pid_ <= 0) return {0, 0};
        shutdown(ctl_, SHUT_WR);
        pollfd p{ctl_, POLLIN, 0};
        if (poll(&p, 1, 3000) == 1) (void)!read(ctl_, counts, sizeof counts);
        close(ctl_);
        for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return {counts[0], counts[1]};
    }

  private:
    static ssize_t takeDatagram(int fd, char* buf, size_t cap, sockaddr_in& from) {
        socklen_t len = sizeof from;
        return recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    }
    // A datagram waiting out the relay's delay; the delay is the same for all, so
    // they leave in arrival order.
    struct Held {
        uint64_t dueNs;
        bool toClient;
        std::vector<char> data;
    };
    [[noreturn]] void run(int ctl, double loss, int oneWayMs, int outageMs) {
        alarm(600);  // a relay whose parent vanished must not linger
        unsigned short port = 0;
        pollfd first{ctl, POLLIN, 0};
        if (poll(&first, 1, 30000) != 1 || read(ctl, &port, sizeof port) != sizeof port) _exit(1);
        sockaddr_in server = loopback(port);
        sockaddr_in client{};
        bool haveClient = false;
        bool lossActive = false;
        uint64_t outageFromNs = 0;
        uint64_t outageToNs = 0;
        Dropper dropper(loss);
        uint64_t counts[2] = {0, 0};  // forwarded to the client, dropped
        const uint64_t delayNs = static_cast<uint64_t>(oneWayMs) * 1000000u;
        std::deque<Held> held;
        static char buf[65536];
        const auto forward = [&](bool toClient, const char* data, size_t n) {
            if (toClient) {
                sendto(front_, data, n, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
            } else {
                sendto(back_, data, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            }
        };
        const auto pass = [&](bool toClient, const char* data, size_t n) {
            if (delayNs == 0) return forward(toClient, data, n);
            held.push_back({nowNs() + delayNs, toClient, std::vector<char>(data, data + n)});
        };
        for (;;) {
            pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {ctl, POLLIN, 0}};
            timespec wait{1, 0};
            if (!held.empty()) {
                const uint64_t now = nowNs();
                const uint64_t left = held.front().dueNs > now ? held.front().dueNs - now : 0;
                wait = timespec{static_cast<time_t>(left / 1000000000u),
                                static_cast<long>(left % 1000000000u)};
            }
            if (ppoll(p, 3, &wait, nullptr) < 0) continue;
            while (!held.empty() && held.front().dueNs <= nowNs()) {
                forward(held.front().toClient, held.front().data.data(), held.front().data.size());
                held.pop_front();
            }
            if (p[0].revents & POLLIN) {
                for (;;) {
                    sockaddr_in from{};
                    const ssize_t n = takeDatagram(front_, buf, sizeof buf, from);
                    if (n < 0) break;
                    client = from;
                    haveClient = true;
                    pass(false, buf, static_cast<size_t>(n));
                }
            }
            if (p[1].revents & POLLIN) {
                for (;;) {
                    sockaddr_in from{};
                    const ssize_t n = takeDatagram(back_, buf, sizeof buf, from);
                    if (n < 0) break;
                    // A server may answer from a socket of its own for this peer;
                    // the client's datagrams follow it there.
                    server = from;
                    if (!haveClient) continue;
                    const uint64_t now = nowNs();
                    if (lossActive &&
                        (dropper.drop() || (now >= outageFromNs && now < outageToNs))) {
                        ++counts[1];
                        continue;
                    }
                    ++counts[0];
                    pass(true, buf, static_cast<size_t>(n));
                }
            }
            if (p[2].revents & (POLLIN | POLLHUP)) {
                char c = 0;
                const ssize_t n = read(ctl, &c, 1);
                if (n == 1 && c == 'L') {
                    lossActive = true;
                    if (outageMs > 0) {
                        outageFromNs = nowNs() + 1500000000u;
                        outageToNs = outageFromNs + static_cast<uint64_t>(outageMs) * 1000000u;
                    }
                }
                if (n <= 0) {
                    (void)!write(ctl, counts, sizeof counts);
                    _exit(0);
                }
            }
        }
    }
    int front_ = -1;
    int back_ = -1;
    int ctl_ = -1;
    pid_t pid_ = -1;
    unsigned short frontPort_ = 0;
};

// --- frames and what the receiver saw ------------------------------------------

struct Cell {
    std::string contender;
    double rateMbit = 0;
    double lossPct = 0;
    int rttMs = 0;     // round trip the relay adds (half each way)
    int outageMs = 0;  // one outage of the server-to-client direction
    int seconds = 5;
    std::string outDir;
    int frameSize() const { return static_cast<int>(rateMbit * 1e6 / 8 / kFps); }
    int frames() const { return seconds * kFps; }
};

// The frame every contender sends: header (number, size, send time), a fixed
// pseudo-random body, trailer. The receiver checks every byte.
class FrameSource {
  public:
    explicit FrameSource(int size) : buf_(static_cast<size_t>(size)) {
        uint64_t s = 42;
        for (auto& b : buf_) b = static_cast<uint8_t>(splitmix(s));
        body_ = buf_;
    }
    const uint8_t* make(uint32_t frameNo) {
        put32(buf_.data(), frameNo);
        put32(buf_.data() + 4, static_cast<uint32_t>(buf_.size()));
        put64(buf_.data() + 8, nowNs());
        put32(buf_.data() + buf_.size() - kFrameTrailer, frameNo);
        return buf_.data();
    }
    int size() const { return static_cast<int>(buf_.size()); }
    // True when data is frame frameNo, byte for byte.
    bool check(const uint8_t* data, int size, uint32_t frameNo) const {
        const size_t n = buf_.size();
        return size == static_cast<int>(n) && get32(data) == frameNo && get32(data + 4) == n &&
               get32(data + n - kFrameTrailer) == frameNo &&
               std::memcmp(data + kFrameHeader, body_.data() + kFrameHeader,
                           n - kFrameHeader - kFrameTrailer) == 0;
    }

  private:
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> body_;
};

// Written by the receiving thread only; the counters are atomic so that the main
// thread can watch progress while draining.
struct Received {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> incomplete{0};
    std::atomic<uint64_t> corrupt{0};
    uint64_t bytes = 0;
    std::vector<double> latencyMs;

    void frame(const FrameSource& src, const uint8_t* data, int size, uint32_t frameNo) {
        const uint64_t t1 = nowNs();
        if (!src.check(data, size, frameNo)) {
            corrupt.fetch_add(1);
            return;
        }
        latencyMs.push_back(static_cast<double>(t1 - get64(data + 8)) * 1e-6);
        bytes += static_cast<uint64_t>(size);
        delivered.fetch_add(1);
    }
};

// Reassembly for the two baselines: frames by number from 12-byte-headed chunks.
// A few frames may be in progress at once; one pushed out unfinished is incomplete.
class Reassembler {
  public:
    Reassembler(const FrameSource& src, Received& rx) : src_(src), rx_(rx) {
        for (auto& s : slots_) s.data.resize(static_cast<size_t>(src.size()));
    }
    void chunk(const uint8_t* p, int n) {
        if (n < kChunkHeader) return;
        const uint32_t frameNo = get32(p);
        const uint16_t idx = get16(p + 4);
        const uint16_t count = get16(p + 6);
        const uint32_t frameSize = get32(p + 8);
        const size_t off = static_cast<size_t>(idx) * kChunk;
        const size_t len = static_cast<size_t>(n - kChunkHeader);
        if (frameSize != static_cast<uint32_t>(src_.size()) || idx >= count ||
            off + len > frameSize) {
            rx_.corrupt.fetch_add(1);
            return;
        }
        if (done_.count(frameNo)) return;
        Slot& s = slots_[frameNo % kSlots];
        if (!s.active || s.frameNo != frameNo) {
            if (s.active) rx_.incomplete.fetch_add(1);
            s.active = true;
            s.frameNo = frameNo;
            s.have.assign(count, false);
            s.got = 0;
        }
        if (s.have[idx]) return;
        s.have[idx] = true;
        ++s.got;
        std::memcpy(s.data.data() + off, p + kChunkHeader, len);
        if (s.got == count) {
            rx_.frame(src_, s.data.data(), static_cast<int>(frameSize), frameNo);
            s.active = false;
            done_.insert(frameNo);
            if (done_.size() > 64) done_.erase(done_.begin());
        }
    }
    void finish() {
        for (auto& s : slots_)
            if (s.active) rx_.incomplete.fetch_add(1);
    }

  private:
    static constexpr int kSlots = 4;
    struct Slot {
        bool active = false;
        uint32_t frameNo = 0;
        int got = 0;
        std::vector<bool> have;
        std::vector<uint8_t> data;
    };
    const FrameSource& src_;
    Received& rx_;
    Slot slots_[kSlots];
    std::set<uint32_t> done_;
};

// Cuts a frame into 12-byte-headed chunks of the library's chunk size.
template <typename Send>
void sendChunks(const uint8_t* frame, int size, uint32_t frameNo, bool pace, Send&& send) {
    uint8_t pkt[kChunkHeader + kChunk];
    const int count = (size + kChunk - 1) / kChunk;
    for (int i = 0; i < count; ++i) {
        const int len = std::min(kChunk, size - i * kChunk);
        put32(pkt, frameNo);
        put16(pkt + 4, static_cast<uint16_t>(i));
        put16(pkt + 6, static_cast<uint16_t>(count));
        put32(pkt + 8, static_cast<uint32_t>(size));
        std::memcpy(pkt + kChunkHeader, frame + i * kChunk, static_cast<size_t>(len));
        send(pkt, kChunkHeader + len);
        if (pace && (i + 1) % kPaceInterval == 0 && i + 1 < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPaceDelayMs));
    }
}

// --- one cell ------------------------------------------------------------------

struct Outcome {
    bool ok = false;
    std::string error;
    uint64_t refused = 0;  // frames the sending API refused
    std::string note;      // the contender's settings
    std::string detail;    // what its own counters say about this cell
    uint64_t resent = 0;   // packets the sender sent again
};

// Streams the cell's frames at 30 fps through send (returns false when the frame
// was refused), then waits until the receiver has accounted for every frame or
// makes no more progress.
void stream(const Cell& cell, FrameSource& src, Received& rx, Outcome& out,
            const std::function<bool(const uint8_t*, uint32_t)>& send) {
    const auto period = std::chrono::nanoseconds(1000000000 / kFps);
    const auto t0 = Clock::now() + std::chrono::milliseconds(20);
    for (int i = 0; i < cell.frames(); ++i) {
        std::this_thread::sleep_until(t0 + i * period);
        if (!send(src.make(static_cast<uint32_t>(i)), static_cast<uint32_t>(i))) ++out.refused;
    }
    const auto drainStart = Clock::now();
    auto lastChange = drainStart;
    uint64_t seen = 0;
    while (Clock::now() - drainStart < std::chrono::seconds(3)) {
        const uint64_t now = rx.delivered.load() + rx.incomplete.load();
        if (now + out.refused >= static_cast<uint64_t>(cell.frames())) break;
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > std::chrono::milliseconds(600)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Our library over a UDP session; the relay sits between client and server.
// Variants: "vidlane" (tuned pacing and receive limit), "vidlane-defaults" (no
// setting changed), "vidlane-sendloss" (loss from vls_set_faults on the sending
// session instead of the relay).
void runLibrary(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
                Mark& mark) {
    const bool defaults = cell.contender == "vidlane-defaults";
    const bool senderLoss = cell.contender == "vidlane-sendloss";
    // Chunk recovery is on by default; "vidlane" keeps to the original protocol.
    const bool recovery = defaults || cell.contender == "vidlane-recovery";
    avSetRecoveryDefault(recovery ? 1 : 0);
    if (avInitialize(2) < 0) {
        out.error = "avInitialize failed";
        return;
    }
    if (!defaults) avClientSetMaxBufSize(kClientBufKb);
    int listener = -1;
    unsigned short port = 0;
    int servSid = -1;
    int cliSid = -1;
    int serv = -1;
    int cli = -1;
    if (vls_udp_listener_open("127.0.0.1", 0, &listener, &port) == 0) {
        relay.setTarget(port);
        std::thread server([&] {
            if (vls_udp_accept(listener, 5000, &servSid) == 0)
                serv = avServStart(servSid, "bench", "pw", 10, 1, 0);
        });
        if (vls_udp_connect("127.0.0.1", relay.frontPort(), 5000, &cliSid) == 0)
            cli = avClientStart(cliSid, "bench", "pw", 10, nullptr, 0);
        server.join();
    }
    if (serv < 0 || cli < 0) {
        out.error = "channel start failed: serv=" + std::to_string(serv) + " cli=" + std::to_string(cli);
    } else {
        if (!defaults) avServSetDelayInterval(serv, kPaceInterval, kPaceDelayMs);
        if (senderLoss) {
            vls_faults f{};
            f.seed = kLossSeed;
            f.loss = cell.lossPct / 100.0;
            vls_set_faults(servSid, &f);
        } else {
            relay.lossOn();
        }
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            std::vector<char> buf(static_cast<size_t>(src.size()));
            while (!stop.load(std::memory_order_relaxed)) {
                int actual = 0;
                uint32_t expected = 0;
                uint32_t info = 0;
                uint32_t frmNo = 0;
                const int rc = avRecvFrameData2(cli, buf.data(), src.size(), &actual, &expected,
                                                nullptr, 0, &info, &frmNo);
                if (rc > 0) {
                    // The library numbers only the frames it accepted, so a frame is
                    // checked against the number our sender wrote into it.
                    const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
                    rx.frame(src, data, rc, get32(data));
                } else if (rc == AV_ER_INCOMPLETE_FRAME) {
                    rx.incomplete.fetch_add(1);
                } else if (rc == AV_ER_NO_DATA_YET || rc == AV_ER_FRAME_LOST) {
                    if (rc == AV_ER_NO_DATA_YET) std::this_thread::sleep_for(kPollSleep);
                } else {
                    std::fprintf(stderr, "avRecvFrameData2: %d\n", rc);
                    return;
                }
            }
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t) {
            const int rc = avSendFrameData(serv, reinterpret_cast<const char*>(frame), src.size(),
                                           nullptr, 0);
            return rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM;
        });
        stop = true;
        receiver.join();
        AVChannelStats st{};
        st.size = sizeof st;
        vls_stats ts{};
        if (avGetChannelStats(cli, &st) == 0 && vls_get_stats(cliSid, &ts) == 0) {
            out.detail = "client packets received " + std::to_string(st.packetsReceived) +
                         ", dropped: queue full " + std::to_string(st.droppedQueueFull) +
                         ", stale " + std::to_string(st.droppedStale) + ", other " +
                         std::to_string(st.droppedOther) + "; transport: receive queue full " +
                         std::to_string(ts.dropped_full) + ", missing serials " +
                         std::to_string(ts.lost_seen);
        }
        AVChannelStats ss{};
        ss.size = sizeof ss;
        if (recovery && avGetChannelStats(serv, &ss) == 0 && avGetChannelStats(cli, &st) == 0) {
            out.resent = ss.chunksResent;
            unsigned budget = 0;
            avGetLatencyBudget(cli, &budget);
            out.detail += "; recovery: requests " + std::to_string(st.requestsSent) +
                          ", chunks asked " + std::to_string(st.chunksRequested) + ", resent " +
                          std::to_string(ss.chunksResent) + ", recovered " +
                          std::to_string(st.chunksRecovered) + ", too late " +
                          std::to_string(st.chunksTooLate) + ", frames repaired " +
                          std::to_string(st.framesRepaired) + ", rtt " +
                          std::to_string(st.recoveryRttUs) + " us, budget " +
                          std::to_string(budget) + " ms";
        }
        out.ok = true;
        out.note = defaults ? "library defaults" : "pacing 1 ms per 32 packets, client buffer 4 MB";
        out.note += recovery ? ", chunk recovery" : ", no chunk recovery";
        if (senderLoss) out.note += ", loss by vls_set_faults on the server session";
    }
    if (cli >= 0) avClientStop(cli);
    if (serv >= 0) avServStop(serv);
    if (cliSid >= 0) vls_close(cliSid);
    if (servSid >= 0) vls_close(servSid);
    if (listener >= 0) vls_udp_listener_close(listener);
    avDeInitialize();
}

// Raw UDP datagrams of the same sizes and the same pacing. "udp-sendloss" drops
// before sendto with the relay's RNG instead of in the relay.
void runRawUdp(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
               Mark& mark) {
    sockaddr_in sa{};
    const int sender = udpSocket(&sa);
    const int receiver = udpSocket(nullptr);
    if (sender < 0 || receiver < 0) {
        out.error = "socket failed";
        return;
    }
    relay.setTarget(ntohs(sa.sin_port));
    const sockaddr_in front = loopback(relay.frontPort());
    connect(receiver, reinterpret_cast<const sockaddr*>(&front), sizeof front);
    timeval tv{0, 100000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The receiver says hello through the relay; the sender answers whoever spoke.
    sockaddr_in peer{};
    bool havePeer = false;
    for (int i = 0; i < 50 && !havePeer; ++i) {
        (void)!send(receiver, "hi", 2, 0);
        char b[16];
        socklen_t len = sizeof peer;
        havePeer = recvfrom(sender, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &len) > 0;
    }
    if (!havePeer) {
        out.error = "no hello through the relay";
    } else {
        connect(sender, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        const bool senderLoss = cell.contender == "udp-sendloss";
        if (!senderLoss) relay.lossOn();
        Dropper dropper(senderLoss ? cell.lossPct / 100.0 : 0.0);
        std::atomic<bool> stop{false};
        std::thread rxThread([&] {
            Reassembler re(src, rx);
            uint8_t b[2048];
            while (!stop.load(std::memory_order_relaxed)) {
                const ssize_t n = recv(receiver, b, sizeof b, 0);
                if (n > 0) re.chunk(b, static_cast<int>(n));
            }
            re.finish();
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t no) {
            sendChunks(frame, src.size(), no, true, [&](const uint8_t* p, int n) {
                if (!dropper.drop()) (void)!send(sender, p, static_cast<size_t>(n), 0);
            });
            return true;
        });
        stop = true;
        rxThread.join();
        out.ok = true;
        out.note = "pacing 1 ms per 32 packets, 4 MB socket buffers";
        if (senderLoss) out.note += ", loss dropped before sendto";
    }
    close(sender);
    close(receiver);
}

#ifdef VIDLANE_BENCH_HAVE_SRT
// SRT in live mode with its defaults (latency included), the message API, one
// 1036-byte message per chunk; its ARQ repairs what the relay drops.
void runSrt(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
            Mark& mark) {
    srt_startup();
    srt_setloglevel(2);  // errors only
    const SRTSOCKET lsn = srt_create_socket();
    SRT_TRANSTYPE live = SRTT_LIVE;
    srt_setsockflag(lsn, SRTO_TRANSTYPE, &live, sizeof live);
    // "srt-budget": the latency our library's default budget has for this round trip.
    const bool atBudget = cell.contender == "srt-budget";
    const int budgetMs = 3 * cell.rttMs + 40;
    if (atBudget) srt_setsockflag(lsn, SRTO_LATENCY, &budgetMs, sizeof budgetMs);
    sockaddr_in sa = loopback(0);
    int len = sizeof sa;
    SRTSOCKET sender = SRT_INVALID_SOCK;
    SRTSOCKET receiver = SRT_INVALID_SOCK;
    if (srt_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        srt_getsockname(lsn, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && srt_listen(lsn, 1) == 0) {
        relay.setTarget(ntohs(sa.sin_port));
        std::thread acceptor([&] {
            sockaddr_in peer{};
            int plen = sizeof peer;
            sender = srt_accept(lsn, reinterpret_cast<sockaddr*>(&peer), &plen);
        });
        receiver = srt_create_socket();
        srt_setsockflag(receiver, SRTO_TRANSTYPE, &live, sizeof live);
        if (atBudget) srt_setsockflag(receiver, SRTO_LATENCY, &budgetMs, sizeof budgetMs);
        const int rcvTimeout = 100;
        srt_setsockflag(receiver, SRTO_RCVTIMEO, &rcvTimeout, sizeof rcvTimeout);
        const sockaddr_in front = loopback(relay.frontPort());
        if (srt_connect(receiver, reinterpret_cast<const sockaddr*>(&front), sizeof front) ==
            SRT_ERROR) {
            out.error = std::string("srt_connect: ") + srt_getlasterror_str();
            srt_close(lsn);  // ends the acceptor's wait
        }
        acceptor.join();
    }
    if (out.error.empty() && (sender == SRT_INVALID_SOCK || receiver == SRT_INVALID_SOCK))
        out.error = std::string("srt set-up failed: ") + srt_getlasterror_str();
    if (out.error.empty()) {
        int latency = 0;
        int optlen = sizeof latency;
        srt_getsockflag(receiver, SRTO_LATENCY, &latency, &optlen);
        relay.lossOn();
        std::atomic<bool> stop{false};
        std::thread rxThread([&] {
            Reassembler re(src, rx);
            char b[1500];
            while (!stop.load(std::memory_order_relaxed)) {
                const int n = srt_recvmsg2(receiver, b, sizeof b, nullptr);
                if (n > 0) re.chunk(reinterpret_cast<const uint8_t*>(b), n);
                else if (n == SRT_ERROR && srt_getlasterror(nullptr) != SRT_EASYNCRCV) break;
            }
            re.finish();
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t no) {
            bool ok = true;
            sendChunks(frame, src.size(), no, false, [&](const uint8_t* p, int n) {
                ok = srt_sendmsg2(sender, reinterpret_cast<const char*>(p), n, nullptr) == n && ok;
            });
            return ok;
        });
        stop = true;
        rxThread.join();
        SRT_TRACEBSTATS st{};
        srt_bstats(sender, &st, 0);
        out.ok = true;
        SRT_TRACEBSTATS rs{};
        srt_bstats(receiver, &rs, 0);
        out.ok = true;
        out.note = "live mode, message API, latency " + std::to_string(latency) +
                   (atBudget ? " ms (our budget)" : " ms (default)");
        out.resent = st.pktRetransTotal;
        out.detail = "retransmitted " + std::to_string(st.pktRetransTotal) +
                     " packets, receiver lost " + std::to_string(rs.pktRcvLossTotal) +
                     ", dropped too late " + std::to_string(rs.pktRcvDropTotal);
    }
    if (sender != SRT_INVALID_SOCK) srt_close(sender);
    if (receiver != SRT_INVALID_SOCK) srt_close(receiver);
    srt_close(lsn);
    srt_cleanup();
}
#endif

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return std::nan("");
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
}

// One cell in this process; prints one "CELL key=value ..." line.
int runCell(const Cell& cell) {
    alarm(static_cast<unsigned>(cell.seconds + 90));  // a stuck cell ends itself
    Relay relay;
    if (!relay.start(cell.lossPct / 100.0, cell.rttMs / 2, cell.outageMs)) {
        std::fprintf(stderr, "relay failed\n");
        return 1;
    }
    FrameSource src(cell.frameSize());
    Received rx;
    rx.latencyMs.reserve(static_cast<size_t>(cell.frames()));
    Outcome out;
    Mark mark;
    if (cell.contender.rfind("vidlane", 0) == 0) {
        runLibrary(cell, relay, src, rx, out, mark);
    } else if (cell.contender.rfind("udp", 0) == 0) {
        runRawUdp(cell, relay, src, rx, out, mark);
    } else if (cell.contender.rfind("srt", 0) == 0) {
#ifdef VIDLANE_BENCH_HAVE_SRT
        runSrt(cell, relay, src, rx, out, mark);
#else
        out.error = "built without libsrt";
#endif
    } else {
        out.error = "unknown contender";
    }
    const double cpu = cpuSeconds() - mark.cpu;
    const double wall = std::chrono::duration<double>(Clock::now() - mark.wall).count();
    const auto [forwarded, dropped] = relay.stop();
    if (!out.ok) {
        std::printf("CELL contender=%s rate=%g loss=%g error=\"%s\"\n", cell.contender.c_str(),
                    cell.rateMbit, cell.lossPct, out.error.c_str());
        return 1;
    }
    std::sort(rx.latencyMs.begin(), rx.latencyMs.end());
    if (!cell.outDir.empty()) {
        std::ofstream lat(cell.outDir + "/latency_" + cell.contender + "_" +
                          std::to_string(static_cast<int>(cell.rateMbit)) + "_" +
                          std::to_string(static_cast<int>(cell.lossPct)) + ".dat");
        for (size_t i = 0; i < rx.latencyMs.size(); ++i)
            lat << rx.latencyMs[i] << ' ' << static_cast<double>(i + 1) / static_cast<double>(rx.latencyMs.size()) << '\n';
    }
    const uint64_t delivered = rx.delivered.load();
    const double gb = static_cast<double>(rx.bytes) * 1e-9;
    std::printf(
        "CELL contender=%s rate=%g loss=%g frame_bytes=%d offered=%d delivered=%llu "
        "incomplete=%llu refused=%llu corrupt=%llu p50_ms=%.3f p99_ms=%.3f cpu_s=%.3f cpu_pct=%.1f "
        "cpu_s_per_gb=%.2f peak_kb=%ld relay_forwarded=%llu relay_dropped=%llu resent=%llu "
        "note=\"%s\" detail=\"%s\"\n",
        cell.contender.c_str(), cell.rateMbit, cell.lossPct, src.size(), cell.frames(),
        static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(rx.incomplete.load()),
        static_cast<unsigned long long>(out.refused),
        static_cast<unsigned long long>(rx.corrupt.load()), quantile(rx.latencyMs, 0.5),
        quantile(rx.latencyMs, 0.99), cpu, wall > 0 ? 100 * cpu / wall : 0.0, gb > 0 ? cpu / gb : std::nan(""), statusKb("VmHWM:"),
        static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(out.resent), out.note.c_str(), out.detail.c_str());
    return 0;
}

// --- the whole run ----------------------------------------------------------------

std::map<std::string, std::string> parseCell(const std::string& line) {
    std::map<std::string, std::string> kv;
    std::istringstream in(line.substr(5));
    std::string tok;
    while (in >> tok) {
        const size_t eq = tok.find('=');
        if (eq == std::string::npos) continue;
        std::string key = tok.substr(0, eq);
        std::string val = tok.substr(eq + 1);
        if (!val.empty() && val[0] == '"') {
            while (val.size() < 2 || val.back() != '"') {
                std::string more;
                if (!(in >> more)) break;
                val += ' ' + more;
            }
            val = val.substr(1, val.size() >= 2 ? val.size() - 2 : 0);
        }
        kv[key] = val;
    }
    return kv;
}

std::map<std::string, std::string> spawnCell(const std::string& self, const Cell& c) {
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "'%s' --cell %s %g %g --rtt %d --outage %d --seconds %d --out '%s'",
                  self.c_str(), c.contender.c_str(), c.rateMbit, c.lossPct, c.rttMs, c.outageMs,
                  c.seconds, c.outDir.c_str());
    FILE* p = popen(cmd, "r");
    std::map<std::string, std::string> kv;
    if (!p) return kv;
    char line[4096];
    while (std::fgets(line, sizeof line, p))
        if (std::strncmp(line, "CELL ", 5) == 0) kv = parseCell(line);
    pclose(p);
    return kv;
}

// The recovery table: with and without chunk recovery, raw UDP, SRT at its default
// latency and at our budget, at round trips of 0, 20 and 100 ms through the relay,
// with random loss and with one outage of 150 ms.
std::vector<Cell> recoveryCells(int seconds, const std::string& outDir) {
    std::vector<Cell> cells;
    const char* who[] = {"vidlane", "vidlane-recovery", "udp", "srt", "srt-budget"};
    for (int rtt : {0, 20, 100})
        for (double r : {4.0, 20.0}) {
            for (double l : {0.0, 1.0, 5.0})
                for (const char* w : who) cells.push_back({w, r, l, rtt, 0, seconds, outDir});
            for (const char* w : who) cells.push_back({w, r, 0, rtt, 150, seconds, outDir});
        }
    return cells;
}

int runAll(const std::string& self, int seconds, const std::string& outDir, bool quick,
           bool recoveryTable) {
    const std::vector<double> rates = quick ? std::vector<double>{20} : std::vector<double>{4, 20, 100};
    const std::vector<double> losses = quick ? std::vector<double>{1} : std::vector<double>{0, 1, 5};
    std::vector<Cell> cells;
    if (recoveryTable) cells = recoveryCells(seconds, outDir);
    if (!recoveryTable) {
    // Contenders alternate inside each (rate, loss) so that all see the same load.
    for (double r : rates)
        for (double l : losses)
            for (const char* who : {"vidlane", "udp", "srt"}) cells.push_back({who, r, l, 0, 0, seconds, outDir});
    if (!quick) {
        for (double r : rates) cells.push_back({"vidlane-defaults", r, 0, 0, 0, seconds, outDir});
        for (double l : {1.0, 5.0})
            for (const char* who : {"vidlane-sendloss", "udp-sendloss"})
                cells.push_back({who, 20, l, 0, 0, seconds, outDir});
    }
    }
    std::printf("side-by-side over UDP on loopback, %d fps, %d s a cell, one process a cell;\n"
                "loss: relay process drops server-to-client datagrams (seed 0x%llx)\n",
                kFps, seconds, static_cast<unsigned long long>(kLossSeed));
    std::printf("%-17s %5s %5s %4s %6s %7s %9s %9s %6s %6s %7s %9s %9s %9s %6s %8s %7s\n",
                "contender", "Mbit", "loss%", "rtt", "outage", "offered", "delivered", "lost",
                "incmpl", "refusd", "corrupt", "p50 ms", "p99 ms", "CPU s/GB", "CPU %", "peak MB",
                "resent/dropped");
    std::FILE* csv = outDir.empty() ? nullptr : std::fopen((outDir + "/compare_live.csv").c_str(), "w");
    if (csv)
        std::fprintf(csv,
                     "contender,rate_mbit,loss_pct,rtt_ms,outage_ms,frame_bytes,offered,delivered,lost,incomplete,"
                     "refused,corrupt,delivered_fraction,p50_ms,p99_ms,cpu_s_per_gb,peak_mb,cpu_pct,"
                     "relay_dropped,resent,note,detail\n");
    int failures = 0;
    for (const Cell& c : cells) {
        auto kv = spawnCell(self, c);
        if (kv.empty() || kv.count("error")) {
            ++failures;
            std::printf("%-17s %5g %5g %4d %6d  FAILED: %s\n", c.contender.c_str(), c.rateMbit,
                        c.lossPct, c.rttMs, c.outageMs,
                        kv.count("error") ? kv["error"].c_str() : "no result");
            std::fflush(stdout);
            continue;
        }
        const double offered = std::atof(kv["offered"].c_str());
        const double delivered = std::atof(kv["delivered"].c_str());
        const double peakMb = std::atof(kv["peak_kb"].c_str()) / 1024.0;
        const double dropped = std::atof(kv["relay_dropped"].c_str());
        const double resent = std::atof(kv["resent"].c_str());
        std::printf("%-17s %5g %5g %4d %6d %7.0f %9.0f %9.0f %6s %6s %7s %9s %9s %9s %6s %8.1f %7.2f\n",
                    c.contender.c_str(), c.rateMbit, c.lossPct, c.rttMs, c.outageMs, offered,
                    delivered, offered - delivered, kv["incomplete"].c_str(),
                    kv["refused"].c_str(), kv["corrupt"].c_str(), kv["p50_ms"].c_str(),
                    kv["p99_ms"].c_str(), kv["cpu_s_per_gb"].c_str(), kv["cpu_pct"].c_str(), peakMb,
                    dropped > 0 ? resent / dropped : 0.0);
        std::fflush(stdout);
        if (csv)
            std::fprintf(csv, "%s,%g,%g,%d,%d,%s,%.0f,%.0f,%.0f,%s,%s,%s,%.4f,%s,%s,%s,%.1f,%s,%s,%s,\"%s\",\"%s\"\n",
                         c.contender.c_str(), c.rateMbit, c.lossPct, c.rttMs, c.outageMs,
                         kv["frame_bytes"].c_str(),
                         offered, delivered, offered - delivered, kv["incomplete"].c_str(),
                         kv["refused"].c_str(), kv["corrupt"].c_str(),
                         offered > 0 ? delivered / offered : 0.0, kv["p50_ms"].c_str(),
                         kv["p99_ms"].c_str(), kv["cpu_s_per_gb"].c_str(), peakMb,
                         kv["cpu_pct"].c_str(), kv["relay_dropped"].c_str(), kv["resent"].c_str(),
                         kv["note"].c_str(), kv["detail"].c_str());
        if (!kv["detail"].empty()) std::printf("    %s\n", kv["detail"].c_str());
    }
    if (csv) std::fclose(csv);
    std::printf("%d cells failed\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::string outDir;
    bool quick = false;
    bool recoveryTable = false;
    Cell cell;
    bool isCell = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--recovery") {
            recoveryTable = true;
        } else if (a == "--rtt" && i + 1 < argc) {
            cell.rttMs = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--outage" && i + 1 < argc) {
            cell.outageMs = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--cell" && i + 3 < argc) {
            isCell = true;
            cell.contender = argv[++i];
            cell.rateMbit = std::atof(argv[++i]);
            cell.lossPct = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--out DIR] [--quick | --recovery]\n"
                         "       %s --cell CONTENDER RATE_MBIT LOSS_PCT [--rtt MS] [--outage MS]\n"
                         "            [--seconds S] [--out DIR]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    if (isCell) {
        cell.seconds = seconds;
        cell.outDir = outDir;
        return runCell(cell);
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return runAll(self, seconds, outDir, quick, recoveryTable);
}
