// Round trip of avSendIOCtrl (message out, acknowledgement back) over an in-process
// pair and over UDP on loopback, against the baseline of the transport's own round
// trip (a datagram of the same size echoed by the peer) measured in the same run
// on the same kind of session. Prints median and p99 and their ratios.
//
// usage: vidlane_bench_ioctrl_rtt [samples per measurement, default 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace {

constexpr unsigned char kEchoChannel = 5;
constexpr unsigned char kAVChannel = 0;
constexpr int kDataSize = 16;                 // control message data bytes
constexpr int kMessageSize = 24 + 4 + kDataSize;  // the datagram avSendIOCtrl writes
constexpr int kWarmup = 100;

using Clock = std::chrono::steady_clock;

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

double elapsedUs(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The transport alone: a datagram out on a, echoed back by a thread reading b.
class Echo {
public:
    Echo(int a, int b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Echo() {
        stop_ = true;
        thread_.join();
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;
    bool roundTrip() {
        char msg[kMessageSize] = {};
        char back[1400];
        return NEBU_Session_Write(a_, msg, sizeof msg, kEchoChannel) >= 0 &&
               NEBU_Session_Read(a_, back, sizeof back, 2000, kEchoChannel) == kMessageSize;
    }

private:
    void run() {
        char buf[1400];
        while (!stop_.load()) {
            const int n = NEBU_Session_Read(b_, buf, sizeof buf, 100, kEchoChannel);
            if (n > 0) NEBU_Session_Write(b_, buf, n, kEchoChannel);
        }
    }
    int a_;
    int b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The library: a server and a client channel; the server application takes what
// arrives, the client sends one acknowledged message at a time.
class Channels {
public:
    Channels(int servSid, int cliSid) {
        std::thread server([&] { serv_ = avServStart(servSid, "bench", "pw", 10, 1, kAVChannel); });
        cli_ = avClientStart(cliSid, "bench", "pw", 10, nullptr, kAVChannel);
        server.join();
        if (ok()) drain_ = std::thread([this] { drain(); });
    }
    ~Channels() {
        stop_ = true;
        if (drain_.joinable()) drain_.join();
        if (cli_ >= 0) avClientStop(cli_);
        if (serv_ >= 0) avServStop(serv_);
    }
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;
    bool ok() const { return serv_ >= 0 && cli_ >= 0; }
    bool roundTrip() {
        char data[kDataSize] = {};
        const int rc = avSendIOCtrl(cli_, 0x1000, data, sizeof data);
        if (rc != 0) std::fprintf(stderr, "avSendIOCtrl: %d\n", rc);
        return rc == 0;
    }

private:
    void drain() {
        char buf[1024];
        uint32_t type = 0;
        while (!stop_.load()) avRecvIOCtrl(serv_, &type, buf, sizeof buf, 100);
    }
    int serv_ = -1;
    int cli_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

struct Sessions {
    int a = -1;  // client / sender side
    int b = -1;  // server / echo side
    int listener = -1;
};

void closeSessions(const Sessions& s) {
    vls_close(s.a);
    vls_close(s.b);
    if (s.listener >= 0) vls_udp_listener_close(s.listener);
}

bool makePair(Sessions& s) { return vls_pair_create(&s.b, &s.a) == 0; }

bool makeUdp(Sessions& s) {
    unsigned short port = 0;
    if (vls_udp_listener_open("127.0.0.1", 0, &s.listener, &port) != 0) return false;
    int accepted = -1;
    std::thread acceptor([&] { vls_udp_accept(s.listener, 5000, &accepted); });
    const int rc = vls_udp_connect("127.0.0.1", port, 5000, &s.a);
    acceptor.join();
    s.b = accepted;
    return rc == 0 && accepted >= 0;
}

// Samples alternate between the two, so that both see the same machine load.
bool run(const char* name, bool (*make)(Sessions&), int samples) {
    Sessions raw;
    Sessions lib;
    bool ok = make(raw) && make(lib);
    std::vector<double> rawUs;
    std::vector<double> libUs;
    if (ok) {
        Echo echo(raw.a, raw.b);
        Channels channels(lib.b, lib.a);
        ok = channels.ok();
        for (int i = 0; i < kWarmup + samples && ok; ++i) {
            Clock::time_point t0 = Clock::now();
            ok = echo.roundTrip();
            if (i >= kWarmup) rawUs.push_back(elapsedUs(t0));
            t0 = Clock::now();
            ok = ok && channels.roundTrip();
            if (i >= kWarmup) libUs.push_back(elapsedUs(t0));
        }
    }
    closeSessions(raw);
    closeSessions(lib);
    if (!ok || rawUs.empty() || libUs.empty()) {
        std::fprintf(stderr, "%s: measurement failed\n", name);
        return false;
    }
    const Percentiles t = percentiles(rawUs);
    const Percentiles c = percentiles(libUs);
    std::printf("%-5s transport round trip  p50 %8.1f us  p99 %8.1f us\n", name, t.p50, t.p99);
    std::printf("%-5s avSendIOCtrl          p50 %8.1f us  p99 %8.1f us\n", name, c.p50, c.p99);
    std::printf("%-5s ratio                 p50 %8.2f x   p99 %8.2f x\n", name, c.p50 / t.p50,
                c.p99 / t.p99);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    if (avInitialize(4) < 0) return 1;
    std::printf("ioctrl round trip, %d samples each, %d data bytes (%d-byte datagram)\n", samples,
                kDataSize, kMessageSize);
    bool ok = run("pair", makePair, samples);
    ok = run("udp", makeUdp, samples) && ok;
    avDeInitialize();
    return ok ? 0 : 1;
}
