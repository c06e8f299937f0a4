// How much a camera with chunk recovery can be made to resend by a viewer that
// asks for more than it could use: the camera sends 60 frames of 100 KB once
// (6 MB), then gets 10 chunk requests of 160 ranges, each naming a kept frame
// whole (frames 0-59 in turn, so every frame is named many times over). It
// reports what was resent, per byte of the requests and against what was sent
// once, and how long it took. Public calls only: the camera runs over a scripted
// session, whose written datagrams this program takes and counts.
//
//   vidlane_bench_resend_amplification [--rtt MS] [--told MS] [--frames N] [--requests N]
//
// --rtt sets the transport's round-trip estimate (default 0), --told the budget the
// requests tell in their reserved bytes 18-19 (default 0: not told, as requests
// without it carry zeros there).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace {

constexpr uint32_t kFrameBytes = 100 * 1000;
constexpr int kRanges = 160;
constexpr size_t kHead = 24;

void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A control packet's header: type 0, opcode, version 1, frame number, payload size.
std::vector<uint8_t> control(uint8_t opcode, uint32_t frmNo, uint16_t payload) {
    std::vector<uint8_t> p(kHead + payload, 0);
    p[1] = opcode;
    put16(p, 2, 1);
    put32(p, 4, frmNo);
    put16(p, 16, payload);
    return p;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rttMs = 0;
    int toldMs = 0;
    int frames = 60;
    int requests = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--rtt") rttMs = v;
        if (a == "--told") toldMs = v;
        if (a == "--frames") frames = v;
        if (a == "--requests") requests = v;
    }
    if (avInitialize(1) < 0) return 1;
    avServSetMaxBufSize(16 * 1024);
    int sid = -1;
    if (vls_script_create(&sid) != 0) return 1;
    vls_set_rt(sid, rttMs);

    // Every datagram the camera writes is taken and counted here.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> firstBytes{0};
    std::atomic<uint64_t> resentBytes{0};
    std::atomic<uint64_t> resentPackets{0};
    std::atomic<int64_t> lastResendNs{0};
    std::thread drain([&] {
        std::vector<uint8_t> buf(2048);
        while (!stop.load()) {
            unsigned char ch = 0;
            const int n = vls_script_take_written(sid, &ch, buf.data(),
                                                  static_cast<int>(buf.size()), nullptr, 50);
            if (n <= 0) continue;
            if (buf[0] == 1 && buf[1] == 3) {
                if (buf[18] == 0x52) {
                    resentBytes += static_cast<uint64_t>(n);
                    ++resentPackets;
                    lastResendNs = std::chrono::steady_clock::now().time_since_epoch().count();
                } else {
                    firstBytes += static_cast<uint64_t>(n);
                }
            }
        }
    });

    int serv = -1;
    std::thread start([&] { serv = avServStart(sid, nullptr, nullptr, 5, 1, 0); });
    // A login request that offers chunk recovery (reserved bytes 18-19).
    std::vector<uint8_t> login = control(0, 0, 0);
    login[18] = 0x56;
    login[19] = 0x01;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vls_script_inject(sid, 0, login.data(), static_cast<int>(login.size()));
    start.join();
    if (serv < 0) {
        std::fprintf(stderr, "avServStart: %d\n", serv);
        return 1;
    }

    std::vector<char> frame(kFrameBytes, 'v');
    for (int f = 0; f < frames; ++f) {
        int rc = AV_ER_EXCEED_MAX_SIZE;
        while (rc == AV_ER_EXCEED_MAX_SIZE) {
            rc = avSendFrameData(serv, frame.data(), static_cast<int>(frame.size()), nullptr, 0);
            if (rc == AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const uint64_t sentOnce = uint64_t{kFrameBytes} * static_cast<uint64_t>(frames);
    const uint64_t onWire =
        (kFrameBytes + 1023) / 1024 * kHead * static_cast<uint64_t>(frames) + sentOnce;
    while (firstBytes.load() < onWire) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    uint64_t requestBytes = 0;
    int next = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int q = 0; q < requests; ++q) {
        std::vector<uint8_t> req = control(0x30, static_cast<uint32_t>(q + 1), 8 * kRanges);
        put16(req, 18, static_cast<uint16_t>(toldMs));
        for (int i = 0; i < kRanges; ++i) {
            put32(req, kHead + 8 * static_cast<size_t>(i), static_cast<uint32_t>(next));
            next = (next + 1) % frames;
        }
        vls_script_inject(sid, 0, req.data(), static_cast<int>(req.size()));
        requestBytes += req.size();
    }
    // Until the camera has been quiet for 2 s (at most 120 s).
    lastResendNs = began.time_since_epoch().count();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        const auto last = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastResendNs.load()));
        if (now - last > std::chrono::seconds(2) || now - began > std::chrono::seconds(120)) break;
    }
    const double took = seconds(std::chrono::steady_clock::time_point(
                                    std::chrono::steady_clock::duration(lastResendNs.load())) -
                                began);
    stop = true;
    drain.join();
    avServStop(serv);
    vls_close(sid);
    avDeInitialize();

    const double resent = static_cast<double>(resentBytes.load());
    std::printf(
        "frames %d x %u B sent once (%.1f MB on the wire), %d requests of %d whole-frame ranges "
        "(%llu B), round trip %d ms, budget told %d ms\n",
        frames, kFrameBytes, static_cast<double>(onWire) / 1e6, requests, kRanges,
        static_cast<unsigned long long>(requestBytes), rttMs, toldMs);
    std::printf(
        "resent %llu packets, %.1f MB in %.2f s: %.0f bytes per request byte, %.2f x what "
        "was sent once\n",
        static_cast<unsigned long long>(resentPackets.load()), resent / 1e6, took,
        resent / static_cast<double>(requestBytes), resent / static_cast<double>(onWire));
    return 0;
}
