// End-to-end video figures, each beside a baseline measured in the same run:
//   unpaced 64 KB frames from avSendFrameData to avRecvFrameData, in one process
//   over a session pair (baseline: memcpy of the same bytes through as many
//   copies as the path makes) and over UDP on loopback (baseline: raw UDP
//   datagrams of the same sizes between two sockets);
//   frame latency p50/p99 at 30 frames/s of 50 KB, the reader polling;
//   CPU seconds per delivered GB, CPU per delivered packet over UDP beside raw
//   UDP's per delivered datagram, and peak resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "measure.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using vidlane::AVInfoPtr;

constexpr int kFrameBytes = 64 * 1024;
constexpr int kLatencyFrameBytes = 50 * 1000;
constexpr int kLatencyFrames = 150;
// Copies of each byte on the library's path: frame -> chunk node -> packet buffer
// -> transport queue -> receive buffer -> receive node -> caller's buffer.
constexpr int kPathCopies = 6;
constexpr size_t kDatagram = 24 + 1024;
constexpr int kChunksPerFrame = kFrameBytes / 1024;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

using vidlane::bench::cpuSeconds;

struct Channels {
    int serv = -1;
    int cli = -1;
    int sids[2] = {-1, -1};
};

bool connectPair(Channels& c) {
    if (vls_pair_create(&c.sids[0], &c.sids[1]) != 0) return false;
    std::thread server([&] { c.serv = avServStart(c.sids[0], "admin", "pw", 10, 1, 0); });
    uint32_t tag = 0;
    c.cli = avClientStart(c.sids[1], "admin", "pw", 10, &tag, 0);
    server.join();
    return c.serv >= 0 && c.cli >= 0;
}

bool connectUdp(Channels& c) {
    int listener = -1;
    unsigned short port = 0;
    if (vls_udp_listener_open("127.0.0.1", 0, &listener, &port) != 0) return false;
    std::thread server([&] {
        if (vls_udp_accept(listener, 5000, &c.sids[0]) == 0) {
            c.serv = avServStart(c.sids[0], "admin", "pw", 10, 1, 0);
        }
    });
    uint32_t tag = 0;
    if (vls_udp_connect("127.0.0.1", port, 5000, &c.sids[1]) == 0) {
        c.cli = avClientStart(c.sids[1], "admin", "pw", 10, &tag, 0);
    }
    server.join();
    vls_udp_listener_close(listener);
    return c.serv >= 0 && c.cli >= 0;
}

void disconnect(Channels& c) {
    if (c.cli >= 0) avClientStop(c.cli);
    if (c.serv >= 0) avServStop(c.serv);
    for (int sid : c.sids) {
        if (sid >= 0) vls_close(sid);
    }
}

struct Throughput {
    double mbPerSec = 0;
    double cpuPerGB = 0;
    double cpuUsPerPacket = 0;  // per chunk of a delivered frame
    uint64_t delivered = 0;
    uint64_t incomplete = 0;
    uint64_t lost = 0;
};

// Sends 64 KB frames unpaced for about `duration`, reading them as they come; the
// reader waits for a frame instead of polling, as the raw UDP receiver blocks.
Throughput runThroughput(const Channels& c, double duration) {
    avServSetDelayInterval(c.serv, 65535, 1);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<char> frame(kFrameBytes, 'v');
        while (!stop.load(std::memory_order_relaxed)) {
            const int r = avSendFrameData(c.serv, frame.data(), kFrameBytes, nullptr, 0);
            if (r == AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (r < 0 && r != AV_ER_EXCEED_MAX_SIZE && r != AV_ER_EXCEED_MAX_ALARM) break;
        }
    });
    std::vector<char> buf(kFrameBytes);
    Throughput t;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    while (seconds(Clock::now() - t0) < duration) {
        uint32_t frmNo = 0;
        const int r = avRecvFrameData(c.cli, buf.data(), kFrameBytes, nullptr, 0, &frmNo);
        if (r == kFrameBytes) {
            ++t.delivered;
        } else if (r == AV_ER_INCOMPLETE_FRAME) {
            ++t.incomplete;
        } else if (r == AV_ER_FRAME_LOST) {
            ++t.lost;
        } else if (r == AV_ER_NO_DATA_YET) {
            avWaitEvents(c.cli, AV_EVENT_FRAME, 100);
        }
    }
    const double wall = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds() - cpu0;
    stop.store(true);
    sender.join();
    const double bytes = static_cast<double>(t.delivered) * kFrameBytes;
    t.mbPerSec = bytes / wall / 1e6;
    t.cpuPerGB = bytes > 0 ? cpu / (bytes / 1e9) : 0;
    const double packets = static_cast<double>(t.delivered) * kChunksPerFrame;
    t.cpuUsPerPacket = packets > 0 ? cpu * 1e6 / packets : 0;
    return t;
}

// The same bytes through the same number of memcpy copies, one thread.
double memcpyMBps(double duration) {
    std::vector<std::vector<char>> bufs(kPathCopies + 1, std::vector<char>(kFrameBytes, 1));
    uint64_t frames = 0;
    const auto t0 = Clock::now();
    while (seconds(Clock::now() - t0) < duration) {
        for (int i = 0; i < kPathCopies; ++i) {
            std::memcpy(bufs[static_cast<size_t>(i) + 1].data(),
                        bufs[static_cast<size_t>(i)].data(), kFrameBytes);
        }
        bufs[0][frames % kFrameBytes] = static_cast<char>(frames);
        ++frames;
    }
    return static_cast<double>(frames) * kFrameBytes / seconds(Clock::now() - t0) / 1e6;
}

struct RawUdp {
    double mbPerSec = 0;
    double cpuUsPerDatagram = 0;  // sender and receiver, per datagram received
};

// Raw UDP datagrams of the video packet size from one socket to another on
// loopback, sent as fast as possible; the rate is what the receiver got.
RawUdp rawUdp(double duration) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {};
    }
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        std::vector<char> d(kDatagram, 'u');
        while (!stop.load(std::memory_order_relaxed)) {
            if (sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) >
                0)
                sent.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::vector<char> d(2048);
    uint64_t got = 0;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    while (seconds(Clock::now() - t0) < duration) {
        if (recv(rx, d.data(), d.size(), 0) == static_cast<ssize_t>(kDatagram)) ++got;
    }
    const double wall = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds() - cpu0;
    stop.store(true);
    sender.join();
    close(rx);
    close(tx);
    std::printf("  raw UDP: %.0f datagrams/s of %zu bytes received, %.0f/s sent\n",
                static_cast<double>(got) / wall, kDatagram,
                static_cast<double>(sent.load()) / wall);
    RawUdp u;
    u.mbPerSec = static_cast<double>(got) * 1024 / wall / 1e6;
    u.cpuUsPerDatagram = got > 0 ? cpu * 1e6 / static_cast<double>(got) : 0;
    return u;
}

struct Latency {
    double p50Ms = 0;
    double p99Ms = 0;
    int delivered = 0;
};

// 50 KB frames at 30 frames/s; the reader polls every 200 us, as a viewer loop
// would, and the latency is from the send call to the frame handed out.
Latency runLatency(const Channels& c) {
    avServSetDelayInterval(c.serv, 0, 0);
    std::vector<Clock::time_point> sentAt(kLatencyFrames);
    std::atomic<int> sent{0};
    std::thread sender([&] {
        std::vector<char> frame(kLatencyFrameBytes, 'l');
        auto next = Clock::now();
        for (int i = 0; i < kLatencyFrames; ++i) {
            std::this_thread::sleep_until(next);
            sentAt[static_cast<size_t>(i)] = Clock::now();
            sent.store(i + 1, std::memory_order_release);
            avSendFrameData(c.serv, frame.data(), kLatencyFrameBytes, nullptr, 0);
            next += std::chrono::microseconds(33333);
        }
    });
    std::vector<double> ms;
    std::vector<char> buf(kLatencyFrameBytes);
    const auto deadline = Clock::now() + std::chrono::seconds(kLatencyFrames / 30 + 5);
    while (Clock::now() < deadline && static_cast<int>(ms.size()) < kLatencyFrames) {
        uint32_t frmNo = 0;
        const int r = avRecvFrameData(c.cli, buf.data(), kLatencyFrameBytes, nullptr, 0, &frmNo);
        if (r == kLatencyFrameBytes &&
            static_cast<int>(frmNo) < sent.load(std::memory_order_acquire)) {
            ms.push_back(seconds(Clock::now() - sentAt[frmNo]) * 1e3);
        } else if (r == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sender.join();
    Latency l;
    l.delivered = static_cast<int>(ms.size());
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    l.p50Ms = ms[ms.size() / 2];
    l.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return l;
}

void printThroughput(const char* what, const Throughput& t, double baseline, const char* base) {
    std::printf(
        "  %s: %.0f MB/s delivered (%llu frames, %llu incomplete, %llu lost), "
        "%.3f CPU s/GB, ratio to %s %.2f\n",
        what, t.mbPerSec, static_cast<unsigned long long>(t.delivered),
        static_cast<unsigned long long>(t.incomplete), static_cast<unsigned long long>(t.lost),
        t.cpuPerGB, base, baseline > 0 ? t.mbPerSec / baseline : 0.0);
}

// Throughput over one kind of link beside its baseline, then latency on fresh
// channels (frame numbers start at 0 again). False when a link cannot be made.
// usPerPacket, when not null, is the baseline's CPU per delivered datagram.
bool measureLink(const char* name, bool (*connect)(Channels&), double baseline,
                 const char* baseName, Latency& latency, const double* usPerPacket = nullptr) {
    Channels bulk;
    if (!connect(bulk)) return false;
    const Throughput t = runThroughput(bulk, 2.0);
    // Where the receiving side dropped chunks, as the library counted them.
    const AVInfoPtr r = vidlane::usedRecordAt(bulk.cli);
    const unsigned long long full = r ? r->m_stats.droppedQueueFull.load() : 0;
    disconnect(bulk);
    printThroughput(name, t, baseline, baseName);
    if (usPerPacket != nullptr && *usPerPacket > 0) {
        std::printf(
            "    CPU per delivered packet %.2f us, raw UDP %.2f us per datagram: ratio %.2f\n",
            t.cpuUsPerPacket, *usPerPacket, t.cpuUsPerPacket / *usPerPacket);
    }
    std::printf("    chunks dropped at the receive-queue limit: %llu\n", full);
    Channels paced;
    if (!connect(paced)) return false;
    latency = runLatency(paced);
    disconnect(paced);
    return true;
}

}  // namespace

// --udp: only the unpaced UDP figures beside raw UDP's (for profiling that path).
int main(int argc, char** argv) {
    const bool udpOnly = argc > 1 && std::strcmp(argv[1], "--udp") == 0;
    if (avInitialize(4) < 0) return 1;
    if (udpOnly) {
        const RawUdp udp = rawUdp(2.0);
        std::printf("  raw UDP baseline: %.0f MB/s of payload, %.2f CPU us per datagram\n",
                    udp.mbPerSec, udp.cpuUsPerDatagram);
        Channels bulk;
        if (!connectUdp(bulk)) return 3;
        const Throughput t = runThroughput(bulk, 4.0);
        disconnect(bulk);
        printThroughput("UDP loopback", t, udp.mbPerSec, "raw UDP");
        std::printf(
            "    CPU per delivered packet %.2f us, raw UDP %.2f us per datagram: ratio %.2f\n",
            t.cpuUsPerPacket, udp.cpuUsPerDatagram, t.cpuUsPerPacket / udp.cpuUsPerDatagram);
        avDeInitialize();
        return 0;
    }
    std::printf("video throughput, 64 KB frames, unpaced\n");
    const double memcpyRate = memcpyMBps(2.0);
    std::printf("  memcpy baseline: %.0f MB/s through %d copies\n", memcpyRate, kPathCopies);
    Latency lp;
    if (!measureLink("in-process", connectPair, memcpyRate, "memcpy", lp)) return 2;
    const RawUdp udp = rawUdp(2.0);
    std::printf("  raw UDP baseline: %.0f MB/s of payload, %.2f CPU us per datagram\n",
                udp.mbPerSec, udp.cpuUsPerDatagram);
    Latency lu;
    if (!measureLink("UDP loopback", connectUdp, udp.mbPerSec, "raw UDP", lu,
                     &udp.cpuUsPerDatagram))
        return 3;

    std::printf("frame latency, 50 KB at 30 frames/s, reader polling every 200 us\n");
    for (const auto& [name, l] : {std::pair{"in-process", lp}, std::pair{"UDP loopback", lu}}) {
        std::printf("  %s: p50 %.3f ms, p99 %.3f ms (%d frames)\n", name, l.p50Ms, l.p99Ms,
                    l.delivered);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory: %ld KB\n", ru.ru_maxrss);
    avDeInitialize();
    return 0;
}
