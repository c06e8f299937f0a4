// Pacing by rate over UDP on loopback, one camera-viewer pair, the viewer waiting
// with avWaitEvents:
//   sleep    how late the pacer's sleeps wake (platform::sleepUs) against a plain
//            sleep_for of the same length;
//   800      one channel paced at 800 Mbit/s of 64 KB frames: frames delivered,
//            goodput, CPU per GB, latency; baseline raw UDP datagrams of the same
//            sizes paced by the same token bucket, in the same run;
//   key      30 fps of 30 KB P frames with a 1 MB key frame each second: how long
//            the key frame takes and how late the P frames behind it arrive, at a
//            rate of 100 Mbit/s, against the sleep-every-N pacing (defaults, and 1 ms
//            per 32 packets), and against the time the key frame's bytes need at the
//            rate (the bound).
//
// usage: vidlane_bench_rate_pacing [--seconds S] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "platform/platform.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times sleeps, then frames sent at a steady rate, then large frames among small ones, and prints
// a table for each. Both library tests take one path: a Pair logs both ends in, sendFrames stamps
// the send time into the first eight bytes of a frame, and readFrames on a second thread turns the
// stamp into a latency. The subtraction holds because both threads read the same steady clock in
// one process. The reader fills a Delivery that the main thread may look at only after joining it.
// rawUdpAt does the same over plain sockets, for comparison in the same run.
constexpr int kChunk = 1024;
constexpr int kWirePacket = 24 + kChunk;  // what the library writes per full chunk

using vidlane::bench::cpuSeconds;
using vidlane::bench::nowNs;

// Sorts its own copy, so the caller's samples keep their order. The rank is q*(n-1) rounded to the
// nearest: with 2000 samples, q 0.99 gives 1979.01 and picks index 1979, and q 1.0 picks the
// maximum. No samples give NaN.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return vidlane::bench::quantileOfSorted(v, q);
}

// Stores the low byte first on every machine, as get64 expects; the two must change together.
// Needs eight writable bytes at p.
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at p[7] so that p[0] ends as the lowest byte: 01 02 followed by six zeros reads as
// 0x0201.
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Sleep accuracy.

void sleepAccuracy() {
    std::printf("sleep lateness (us past the deadline), 2000 sleeps each\n");
    std::printf("  %-8s %-22s %8s %8s %8s\n", "sleep", "how", "p50", "p99", "max");
    // The three lengths add up to 1.35 ms, so 2000 sleeps of each in two ways take at least 5.4 s.
    for (const uint64_t us : {100u, 250u, 1000u}) {
        for (int plain = 0; plain < 2; ++plain) {
            std::vector<double> late;
            for (int i = 0; i < 2000; ++i) {
                const uint64_t t0 = nowNs();
                if (plain != 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(us));
                } else {
                    vidlane::platform::sleepUs(vidlane::platform::SleepSite::Other, us);
                }
                // Elapsed time less the time asked for: a 250 us sleep that returns after 310000
                // ns counts as 60 us late.
                late.push_back(static_cast<double>(nowNs() - t0) / 1e3 - static_cast<double>(us));
            }
            std::printf("  %5llu us %-22s %8.1f %8.1f %8.1f\n", static_cast<unsigned long long>(us),
                        plain != 0 ? "sleep_for (baseline)" : "sleepUs (pacer)",
                        quantile(late, 0.5), quantile(late, 0.99), quantile(late, 1.0));
        }
    }
}

// A camera-viewer pair over UDP.

struct Pair {
    // A handle stays -1 until it is obtained, so the destructor can release a pair that failed
    // halfway through open.
    int listener = -1;
    int servSid = -1;
    int cliSid = -1;
    int serv = -1;
    int cli = -1;
    bool open() {
        avInitialize(2);
        avServSetMaxBufSize(16384);
        avClientSetMaxBufSize(16384);
        unsigned short port = 0;
        if (vls_udp_listener_open("127.0.0.1", 0, &listener, &port) != 0) return false;
        // The two login calls run at the same time, the server's here and the client's on the
        // calling thread, so neither has to return before the other starts.
        std::thread server([&] {
            if (vls_udp_accept(listener, 5000, &servSid) == 0)
                serv = avServStart(servSid, "bench", "pw", 10, 1, 0);
        });
        if (vls_udp_connect("127.0.0.1", port, 5000, &cliSid) == 0)
            cli = avClientStart(cliSid, "bench", "pw", 10, nullptr, 0);
        // The thread writes servSid and serv through the captured this; joining it makes both
        // readable, and keeps it from outliving the port and the pair.
        server.join();
        return serv >= 0 && cli >= 0;
    }
    // Undoes open from the top down: the channels stop before the sessions they run on are closed,
    // then the listener goes, and the library last. The threads that use the channels must be
    // joined by then.
    ~Pair() {
        if (cli >= 0) avClientStop(cli);
        if (serv >= 0) avServStop(serv);
        if (cliSid >= 0) vls_close(cliSid);
        if (servSid >= 0) vls_close(servSid);
        if (listener >= 0) vls_udp_listener_close(listener);
        avDeInitialize();
    }
};

// Filled by one reader thread. latencyMs and sizes grow together, so the same index in both means
// the same frame; keyFrames relies on that to tell the two kinds apart.
struct Delivery {
    std::vector<double> latencyMs;  // per delivered frame
    std::vector<int> sizes;
    uint64_t bytes = 0;
    uint64_t incomplete = 0;
    uint64_t lost = 0;
};

// Reads frames by number, waiting between them, until stop is set and a quiet spell passed.
void readFrames(int cli, int maxFrame, std::atomic<bool>& stop, Delivery& d) {
    std::vector<char> buf(static_cast<size_t>(maxFrame));
    auto quietSince = Clock::now();
    for (;;) {
        int actual = 0;
        uint32_t expected = 0, info = 0, frmNo = 0;
        const int rc = avRecvFrameData2(cli, buf.data(), maxFrame, &actual, &expected, nullptr, 0,
                                        &info, &frmNo);
        if (rc > 0) {
            const uint64_t t = nowNs();
            // The sender put its clock reading in the first eight bytes, so frames shorter than
            // that must not be sent through here.
            d.latencyMs.push_back(
                static_cast<double>(t - get64(reinterpret_cast<uint8_t*>(buf.data()))) / 1e6);
            d.sizes.push_back(rc);
            d.bytes += static_cast<uint64_t>(rc);
            // Only a delivered frame restarts the quiet spell; lost and incomplete ones do not.
            quietSince = Clock::now();
        } else if (rc == AV_ER_INCOMPLETE_FRAME) {
            ++d.incomplete;
        } else if (rc == AV_ER_FRAME_LOST) {
            ++d.lost;
        } else if (rc == AV_ER_NO_DATA_YET) {
            // After stop the reader stays 500 ms past the last frame, so that frames still on
            // their way are counted. The callers take this half second off their wall time.
            if (stop.load() && Clock::now() - quietSince > std::chrono::milliseconds(500)) return;
            // The wait is bounded so that stop gets looked at again even when no more frames come.
            avWaitEvents(cli, AV_EVENT_FRAME_BY_NUMBER, 50);
        } else {
            return;
        }
    }
}

// Sends frames of the sizes given by sizeOf at fps for seconds; returns frames refused.
uint64_t sendFrames(int serv, double fps, int seconds, const std::function<int(int)>& sizeOf,
                    std::vector<uint8_t>& frame) {
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fps));
    const auto t0 = Clock::now() + std::chrono::milliseconds(20);
    const int n = static_cast<int>(fps * seconds);
    uint64_t refused = 0;
    for (int i = 0; i < n; ++i) {
        // Each deadline is counted from t0, not from the previous frame, so one late wake does not
        // shift the rest. Frames whose time has passed go out at once until the schedule is caught
        // up.
        std::this_thread::sleep_until(t0 + i * period);
        const int size = sizeOf(i);
        // Stamped after the wait and before the send, so the time spent inside the send call is
        // part of the latency, but lateness against the schedule is not.
        put64(frame.data(), nowNs());
        const int rc =
            avSendFrameData(serv, reinterpret_cast<const char*>(frame.data()), size, nullptr, 0);
        if (rc != 0 && rc != AV_ER_EXCEED_MAX_ALARM) ++refused;
    }
    return refused;
}

// 800 Mbit/s.

struct Throughput {
    // offered and delivered are counts of frames, p50 and p99 are milliseconds, and cpuPerGb is
    // CPU seconds per 1e9 delivered bytes.
    double offered = 0;
    double delivered = 0;
    double mbit = 0;
    double cpuPerGb = 0;
    double p50 = 0;
    double p99 = 0;
};

// Runs sender and reader against a fresh pair and sums up what arrived. If the pair cannot be
// opened, the result stays all zeros.
Throughput libraryAt(double mbit, int seconds) {
    Throughput t;
    Pair p;
    if (!p.open()) {
        std::fprintf(stderr, "pair failed\n");
        return t;
    }
    constexpr int kFrame = 65536;
    // At 800 Mbit/s this is about 1525.9 frames a second, one every 655.36 us.
    const double fps = mbit * 1e6 / 8 / kFrame;
    // The limit is set on bytes with packet headers: 64 chunks of 1048 bytes make 67072 per frame,
    // about 102.3 MB/s at 800 Mbit/s. The 2% added below lets a sender that fell behind catch up.
    const double wireRate = fps * (kFrame / kChunk) * kWirePacket;
    avServSetSendRate(p.serv, static_cast<uint64_t>(wireRate * 1.02), 64 * 1024);
    std::vector<uint8_t> frame(kFrame, 0x42);
    Delivery d;
    std::atomic<bool> stop{false};
    const double cpu0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::thread reader([&] { readFrames(p.cli, kFrame, stop, d); });
    const uint64_t refused = sendFrames(
        p.serv, fps, seconds, [](int) { return kFrame; }, frame);
    stop = true;
    reader.join();
    // Less the quiet spell the reader sits out after the last frame; left in, it would lower the
    // rate by about a tenth in a 5 s run.
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count() - 0.5;
    // CPU time of the whole process, so sender, reader and the library's own threads are all in
    // it.
    const double cpu = cpuSeconds() - cpu0;
    t.offered = static_cast<int>(fps * seconds);
    t.delivered = static_cast<double>(d.sizes.size());
    t.mbit = static_cast<double>(d.bytes) * 8 / 1e6 / std::max(wall, 1e-3);
    t.cpuPerGb = cpu / (static_cast<double>(d.bytes) / 1e9);
    t.p50 = quantile(d.latencyMs, 0.5);
    t.p99 = quantile(d.latencyMs, 0.99);
    (void)refused;
    return t;
}

// Raw UDP: the same frames in 12-byte-headed 1024-byte chunks, paced by a token
// bucket at the same rate, counted whole at the receiver.
Throughput rawUdpAt(double mbit, int seconds) {
    Throughput t;
    constexpr int kFrame = 65536;
    constexpr int kHdr = 12;
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const int sz = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind was to port 0, so the port the system chose has to be read back before tx can
    // connect to it.
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100000};
    // recv gives up after 100 ms, which lets the reader notice stop once the datagrams end.
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const double fps = mbit * 1e6 / 8 / kFrame;
    const double rate = fps * (kFrame / kChunk) * (kHdr + kChunk) * 1.02;  // bytes/s
    std::atomic<bool> stop{false};
    Delivery d;
    const double cpu0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::thread reader([&] {
        uint8_t b[2048];
        // Not a frame number in use, so the first datagram does not count an earlier frame as
        // incomplete.
        uint32_t cur = UINT32_MAX;
        int got = 0;
        uint64_t sentAt = 0;
        auto quiet = Clock::now();
        for (;;) {
            const ssize_t n = recv(rx, b, sizeof b, 0);
            if (n <= 0) {
                if (stop.load() && Clock::now() - quiet > std::chrono::milliseconds(500)) return;
                continue;
            }
            quiet = Clock::now();
            uint32_t f = 0;
            std::memcpy(&f, b, 4);
            if (f != cur) {
                // A frame is judged when the next one begins: fewer than 64 chunks by then means
                // some were dropped.
                if (cur != UINT32_MAX && got != kFrame / kChunk) ++d.incomplete;
                cur = f;
                got = 0;
            }
            // Any chunk will do for the stamp: the sender reuses one packet buffer, so what chunk
            // 0 put there goes out with the other 63 as well.
            if (got == 0) std::memcpy(&sentAt, b + kHdr, 8);
            if (++got == kFrame / kChunk) {
                d.latencyMs.push_back(static_cast<double>(nowNs() - sentAt) / 1e6);
                d.sizes.push_back(kFrame);
                d.bytes += kFrame;
            }
        }
    });
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fps));
    const auto t0 = Clock::now() + std::chrono::milliseconds(20);
    const int n = static_cast<int>(fps * seconds);
    uint8_t pkt[kHdr + kChunk] = {};
    double tat = 0;  // token bucket, virtual scheduling, seconds since t0
    // The bucket's 64 KB as time: about 635 us at the 800 Mbit/s setting.
    const double burst = 64.0 * 1024 / rate;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(t0 + i * period);
        const uint64_t sentAt = nowNs();
        for (int c = 0; c < kFrame / kChunk; ++c) {
            const double now = std::chrono::duration<double>(Clock::now() - t0).count();
            // tat is the time up to which the rate is booked. Each packet adds its 1036 bytes,
            // about 10 us, and the max keeps idle time from piling up as credit.
            tat = std::max(tat, now) + (kHdr + kChunk) / rate;
            // Sleeps only when the booking runs more than the burst plus 100 us ahead, which
            // avoids a sleep per packet. A frame sent after idle books about 643 us, under the 735
            // us limit, and leaves without a pause.
            if (tat - burst > now + 100e-6) {
                std::this_thread::sleep_until(
                    t0 + std::chrono::nanoseconds(static_cast<int64_t>((tat - burst) * 1e9)));
            }
            std::memcpy(pkt, &i, 4);
            if (c == 0) std::memcpy(pkt + kHdr, &sentAt, 8);
            (void)!send(tx, pkt, sizeof pkt, 0);
        }
    }
    stop = true;
    reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count() - 0.5;
    const double cpu = cpuSeconds() - cpu0;
    close(rx);
    close(tx);
    t.offered = static_cast<int>(fps * seconds);
    t.delivered = static_cast<double>(d.sizes.size());
    t.mbit = static_cast<double>(d.bytes) * 8 / 1e6 / std::max(wall, 1e-3);
    t.cpuPerGb = cpu / (static_cast<double>(d.bytes) / 1e9);
    t.p50 = quantile(d.latencyMs, 0.5);
    t.p99 = quantile(d.latencyMs, 0.99);
    return t;
}

// Key frames.

struct KeyResult {
    // The key and P figures are milliseconds; delivered and offered count frames of both kinds.
    double keyMax = 0;
    double keyP50 = 0;
    double pP50 = 0;
    double pP99 = 0;
    double delivered = 0;
    double offered = 0;
};

enum class Pacing { Rate100, Defaults, Per32 };

// One run on a fresh pair. Defaults matches neither setting below and so leaves the library's own
// pacing in place.
KeyResult keyFrames(Pacing pacing, int seconds) {
    constexpr int kKey = 1 << 20;
    constexpr int kP = 30 * 1024;
    KeyResult k;
    Pair p;
    if (!p.open()) return k;
    // The rate is in bytes: 100 Mbit/s is 12500000 a second.
    if (pacing == Pacing::Rate100) avServSetSendRate(p.serv, 100000000 / 8, 64 * 1024);
    if (pacing == Pacing::Per32) avServSetDelayInterval(p.serv, 32, 1);
    std::vector<uint8_t> frame(kKey, 0x17);
    Delivery d;
    std::atomic<bool> stop{false};
    std::thread reader([&] { readFrames(p.cli, kKey, stop, d); });
    // Frame 0 and each 30th after it are key frames, so 5 s send 5 of them and 145 P frames. The
    // buffer is sized for the larger kind.
    sendFrames(
        p.serv, 30, seconds, [](int i) { return i % 30 == 0 ? kKey : kP; }, frame);
    stop = true;
    reader.join();
    std::vector<double> key, pf;
    // Size alone tells the kinds apart, so kKey and kP must differ.
    for (size_t i = 0; i < d.sizes.size(); ++i)
        (d.sizes[i] == kKey ? key : pf).push_back(d.latencyMs[i]);
    k.keyMax = quantile(key, 1.0);
    k.keyP50 = quantile(key, 0.5);
    k.pP50 = quantile(pf, 0.5);
    k.pP99 = quantile(pf, 0.99);
    k.delivered = static_cast<double>(d.sizes.size());
    k.offered = 30.0 * seconds;
    return k;
}

// Takes the first match. A name given last, with no value after it, is passed over and yields the
// fallback; a value that is no number reads as 0.
int intArg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = intArg(argc, argv, "--seconds", 5);
    const int runs = intArg(argc, argv, "--runs", 3);
    sleepAccuracy();

    std::printf("\n800 Mbit/s of 64 KB frames, one channel over UDP on loopback, %d s, %d runs\n",
                seconds, runs);
    std::printf("  %-26s %4s %9s %9s %9s %9s %9s %9s\n", "contender", "run", "offered", "delivered",
                "Mbit/s", "CPU s/GB", "p50 ms", "p99 ms");
    for (int run = 0; run < runs; ++run) {
        // Library and baseline take turns within a run, so a change in the machine's load tends to
        // touch both sides of the ratio.
        const Throughput lib = libraryAt(800, seconds);
        const Throughput udp = rawUdpAt(800, seconds);
        for (const auto& [name, t] :
             {std::pair{"vidlane rate 816 Mbit/s", lib}, std::pair{"raw UDP, same bucket", udp}}) {
            std::printf("  %-26s %4d %9.0f %9.0f %9.1f %9.2f %9.3f %9.3f\n", name, run, t.offered,
                        t.delivered, t.mbit, t.cpuPerGb, t.p50, t.p99);
        }
        std::printf("  %-26s %4d CPU/GB ratio %.2f\n", "vidlane / raw UDP", run,
                    udp.cpuPerGb > 0 ? lib.cpuPerGb / udp.cpuPerGb : 0.0);
    }

    // 1024 packets of 1048 bytes are 1073152 bytes, or 85.9 ms at 12.5 MB/s. That is longer than
    // two frame periods of 33.3 ms, so the next two P frames fall due before the key frame could
    // be through.
    const double bound = 1024.0 * kWirePacket / (100e6 / 8) * 1e3;
    std::printf(
        "\n1 MB key frame each second among 30 KB P frames at 30 fps, %d s, %d runs\n"
        "  (the key frame's %d packets need %.1f ms at 100 Mbit/s)\n",
        seconds, runs, 1024, bound);
    std::printf("  %-26s %4s %9s %9s %11s %9s %9s %9s\n", "pacing", "run", "offered", "delivered",
                "key p50 ms", "key max", "P p50 ms", "P p99 ms");
    for (int run = 0; run < runs; ++run) {
        for (const auto& [name, pacing] : {std::pair{"rate 100 Mbit/s, 64 KB", Pacing::Rate100},
                                           std::pair{"defaults (10 ms / 70)", Pacing::Defaults},
                                           std::pair{"1 ms / 32 packets", Pacing::Per32}}) {
            const KeyResult k = keyFrames(pacing, seconds);
            std::printf("  %-26s %4d %9.0f %9.0f %11.1f %9.1f %9.1f %9.1f\n", name, run, k.offered,
                        k.delivered, k.keyP50, k.keyMax, k.pP50, k.pP99);
        }
    }
    return 0;
}
