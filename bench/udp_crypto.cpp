// What encryption costs a UDP session, side by side in one run:
//   unpaced: 1400-byte datagrams written as fast as the writer can, read by
//     another thread: delivered rate and CPU per delivered datagram;
//   paced at 20 Mbit/s: CPU per delivered datagram;
//   for raw UDP sockets (the baseline), a plain session and an encrypted one;
//   a library channel over UDP, 64 KB frames unpaced from avSendFrameData to
//   avRecvFrameData: delivered MB/s and CPU per delivered MB, plain and encrypted;
//   handshake time of an encrypted connect with the default passphrase cost,
//   the connector's default limit, a cheap one, and a plain connect.
// Each figure is min/median/max of several runs; ratios are against the plain
// session (and raw UDP) of the same run. Usage: vidlane_bench_udp_crypto [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures the cost per datagram of three kinds of link, then of a whole channel, then the time to
// connect. Link hides whether raw sockets or a session pair carry the data, so measure runs the
// same writer and reader threads over each. main opens a new link for each measurement and
// collects the figures by kind, and row prints their spread and the ratio to a base median. The
// plain session's figures must be complete before any row is printed, since they are that base.
// The channel part alone needs avInitialize, and closes with avDeInitialize before the handshakes
// are timed.
constexpr int kSize = 1400;
constexpr int kUnpaced = 100000;
constexpr double kPacedBitsPerSec = 20e6;
constexpr double kPacedSeconds = 3.0;
constexpr const char* kPass = "benchmark passphrase, not a secret";

// Covers all threads of the process, so a difference of two readings holds the writer, the reader
// and whatever threads the library runs.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Figures of one pass over one link, all based on what the reader received rather than on what was
// written.
struct Run {
    double rate = 0;       // delivered datagrams per second
    double cpu_us = 0;     // CPU microseconds per delivered datagram
    double delivered = 0;  // fraction of written datagrams delivered
};

struct Stat {
    double min, med, max;
};
// Needs at least one value, which main ensures by making runs 1 or more. With an even count the
// median is the upper of the middle two: for two runs it equals the maximum.
Stat stat(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A way to move datagrams: raw sockets or a session pair over UDP.
struct Link {
    virtual ~Link() = default;
    virtual bool write(const char* p) = 0;
    virtual int read(char* p, int timeout_ms) = 0;  // > 0 a datagram
};

// Datagrams go one way, from a to b. b is bound to a port the system picks, and a is connected to
// it so that plain send works.
struct RawLink final : Link {
    int a = -1, b = -1;
    RawLink() {
        a = socket(AF_INET, SOCK_DGRAM, 0);
        b = socket(AF_INET, SOCK_DGRAM, 0);
        const int sz = 4 << 20;
        for (int fd : {a, b}) {
            // The FORCE options may exceed the system's buffer limits but take the CAP_NET_ADMIN
            // privilege on Linux; without it the sockets keep their default sizes, which affects
            // how many unpaced datagrams get dropped.
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t al = sizeof addr;
        getsockname(b, reinterpret_cast<sockaddr*>(&addr), &al);
        connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~RawLink() override {
        close(a);
        close(b);
    }
    bool write(const char* p) override { return send(a, p, kSize, 0) == kSize; }
    int read(char* p, int timeout_ms) override {
        pollfd pf{b, POLLIN, 0};
        // A timeout comes back as -1, which measure takes as the end of the stream.
        if (poll(&pf, 1, timeout_ms) <= 0) return -1;
        return static_cast<int>(recv(b, p, 2048, 0));
    }
};

// Starts from the library's defaults; a cost of 0 leaves the default in place, and a null
// passphrase asks for a plain session. The result holds the caller's pointer, so the string has to
// live as long as the options are in use.
vls_udp_options options(const char* pass, unsigned ops, unsigned mem_kib) {
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.passphrase = pass;
    if (ops) o.kdf_ops = ops;
    if (mem_kib) o.kdf_mem_kib = mem_kib;
    return o;
}

// The client end writes and the server end reads. All three handles are valid once the constructor
// returns, because a failed step ends the program.
struct SessionLink final : Link {
    int client = -1, server = -1, listener = -1;
    explicit SessionLink(const char* pass) {
        // The passphrase cost does not change the per-datagram cost: keep set-up cheap.
        const vls_udp_options o = options(pass, 1, 64);
        unsigned short port = 0;
        // The steps run in order on one thread: the connect completes first, and the accept then
        // picks up the finished session.
        if (vls_udp_listener_open_opts("127.0.0.1", 0, &o, &listener, &port) != 0 ||
            vls_udp_connect_opts("127.0.0.1", port, 5000, &o, &client) != 0 ||
            vls_udp_accept(listener, 5000, &server) != 0) {
            std::fprintf(stderr, "udp_crypto: cannot connect\n");
            std::exit(1);
        }
    }
    ~SessionLink() override {
        vls_close(client);
        vls_close(server);
        vls_udp_listener_close(listener);
    }
    bool write(const char* p) override { return NEBU_Session_Write(client, p, kSize, 1) == kSize; }
    int read(char* p, int timeout_ms) override {
        return NEBU_Session_Read(server, p, 2048, timeout_ms, 1);
    }
};

// Writes `count` datagrams, paced to `per_sec` (0: unpaced), while another thread
// reads until the link has been quiet for 300 ms.
Run measure(Link& l, int count, double per_sec) {
    std::atomic<uint64_t> got{0};
    Clock::time_point last_read{};
    std::thread reader([&] {
        char buf[2048];
        for (;;) {
            // 300 ms without a datagram ends the reader. This also limits the gaps a paced writer
            // may leave; at 20 Mbit/s they are about 0.56 ms.
            const int n = l.read(buf, 300);
            if (n <= 0) break;
            got.fetch_add(1, std::memory_order_relaxed);
            last_read = Clock::now();
        }
    });
    std::vector<char> d(kSize, 'x');
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::memcpy(d.data(), &i, sizeof i);
        // A write that fails is not tried again. It still counts in the total, so it lowers the
        // delivered share like a datagram lost on the way.
        l.write(d.data());
        if (per_sec > 0) {
            // Due times are counted from t0, so sleeping too long once does not lower the average
            // rate: at 1785.7 a second the first is due after 0.56 ms, the 1000th after 560 ms.
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>((i + 1) / per_sec));
            std::this_thread::sleep_until(due);
        }
    }
    // last_read is a plain variable written by the reader, so it may be read only after this join.
    reader.join();
    Run r;
    // Ends at the last datagram, which leaves the closing 300 ms out. If none came, last_read is
    // still the clock's epoch, wall turns negative and the rate is reported as 0.
    const double wall = secs(last_read - t0);
    // The reader's last 300 ms wait is idle time of both.
    const double cpu = cpu_seconds() - cpu0;
    const auto n = static_cast<double>(got.load());
    r.rate = wall > 0 ? n / wall : 0;
    r.cpu_us = n > 0 ? cpu / n * 1e6 : 0;
    r.delivered = n / count;
    return r;
}

// Prints the ratio of medians only for a base above 0, so callers pass 0 where a ratio means
// nothing, as for percentages.
void row(const char* what, const std::vector<double>& v, const char* unit, double base_med) {
    const Stat s = stat(v);
    std::printf("  %-34s %12.2f %12.2f %12.2f %-10s", what, s.min, s.med, s.max, unit);
    if (base_med > 0) std::printf("  x%.2f", s.med / base_med);
    std::printf("\n");
}

// Times the listener's opening and the connect apart, since each does its own passphrase work.
// Returns the connect time, or -1 on failure, which then shows as a negative minimum in the row.
// If the listener does not open, open_ms is left as the caller set it.
double handshake_ms(const char* pass, unsigned ops, unsigned mem_kib, double* open_ms) {
    const vls_udp_options o = options(pass, ops, mem_kib);
    int listener = -1, client = -1, server = -1;
    unsigned short port = 0;
    const auto t0 = Clock::now();
    if (vls_udp_listener_open_opts("127.0.0.1", 0, &o, &listener, &port) != 0) return -1;
    const auto t1 = Clock::now();
    const int r = vls_udp_connect_opts("127.0.0.1", port, 30000, &o, &client);
    const auto t2 = Clock::now();
    // Accepted after t2 is taken, so this step is not part of the connect time.
    if (r == 0) vls_udp_accept(listener, 5000, &server);
    vls_close(client);
    vls_close(server);
    vls_udp_listener_close(listener);
    *open_ms = secs(t1 - t0) * 1e3;
    return r == 0 ? secs(t2 - t1) * 1e3 : -1;
}

constexpr int kFrameBytes = 64 * 1024;
constexpr double kChannelSeconds = 2.0;

// One library channel over an (encrypted) UDP session pair, 64 KB frames sent
// unpaced for kChannelSeconds. Returns {MB/s delivered, CPU ms per delivered MB}.
std::pair<double, double> channel_run(const char* pass) {
    // Declared first so that the sessions outlive the channels, which are stopped before the
    // function returns.
    SessionLink link(pass);
    int serv = -1, cli = -1;
    // Runs beside the client's login so that both ends can take part at once; serv may be read
    // only after the join.
    std::thread server([&] { serv = avServStart(link.server, "admin", "pw", 10, 1, 0); });
    uint32_t tag = 0;
    cli = avClientStart(link.client, "admin", "pw", 10, &tag, 0);
    server.join();
    if (serv < 0 || cli < 0) {
        std::fprintf(stderr, "udp_crypto: channel login failed (%d, %d)\n", serv, cli);
        std::exit(1);
    }
    // Turns pacing all but off: a 1 ms pause per 65535 packets comes about once in 1024 frames of
    // 64 KB.
    avServSetDelayInterval(serv, 65535, 1);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<char> frame(kFrameBytes, 'v');
        while (!stop.load(std::memory_order_relaxed)) {
            const int r = avSendFrameData(serv, frame.data(), kFrameBytes, nullptr, 0);
            // A full send buffer is not an error here: the sender backs off for 50 us and tries
            // again, so it keeps the channel filled without spinning. Codes other than this one
            // and the alarm end the thread.
            if (r == AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (r < 0 && r != AV_ER_EXCEED_MAX_SIZE && r != AV_ER_EXCEED_MAX_ALARM) break;
        }
    });
    std::vector<char> buf(kFrameBytes);
    uint64_t delivered = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // Runs for a fixed time, not a fixed number of frames. With no data the loop yields instead of
    // sleeping, so its polling is part of the CPU figure, plain and encrypted alike.
    while (secs(Clock::now() - t0) < kChannelSeconds) {
        uint32_t frm = 0;
        const int r = avRecvFrameData(cli, buf.data(), kFrameBytes, nullptr, 0, &frm);
        // Only whole frames count; after a lost or incomplete one the loop simply reads on.
        if (r == kFrameBytes)
            ++delivered;
        else if (r == AV_ER_NO_DATA_YET)
            std::this_thread::yield();
    }
    // Both figures are taken before the sender is stopped, which keeps the shutdown out of them.
    const double wall = secs(Clock::now() - t0);
    const double cpu = cpu_seconds() - cpu0;
    stop.store(true);
    // The sender uses serv, so it has to be gone before avServStop.
    sender.join();
    avClientStop(cli);
    avServStop(serv);
    const double mb = static_cast<double>(delivered) * kFrameBytes / 1e6;
    return {mb / wall, mb > 0 ? cpu / mb * 1e3 : 0};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("udp_crypto: %d-byte datagrams on loopback, %d runs each (min / median / max)\n",
                kSize, runs);
    struct Mode {
        const char* name;
        int kind;  // 0 raw, 1 plain session, 2 encrypted session
    };
    const Mode modes[] = {
        {"raw UDP (baseline)", 0}, {"plain session", 1}, {"encrypted session", 2}};
    const double paced_per_sec = kPacedBitsPerSec / 8 / kSize;
    const int paced_count = static_cast<int>(paced_per_sec * kPacedSeconds);
    std::vector<double> rate[3], cpu[3], deliv[3], pcpu[3];
    for (int r = 0; r < runs; ++r)
        for (const Mode& m : modes) {
            auto make = [&]() -> std::unique_ptr<Link> {
                if (m.kind == 0) return std::make_unique<RawLink>();
                return std::make_unique<SessionLink>(m.kind == 2 ? kPass : nullptr);
            };
            {
                auto l = make();
                const Run u = measure(*l, kUnpaced, 0);
                rate[m.kind].push_back(u.rate / 1e3);
                cpu[m.kind].push_back(u.cpu_us);
                deliv[m.kind].push_back(u.delivered * 100);
            }
            if (r < 3) {
                auto l = make();
                pcpu[m.kind].push_back(measure(*l, paced_count, paced_per_sec).cpu_us);
            }
        }
    std::printf("\nunpaced, %d datagrams per run\n", kUnpaced);
    std::printf("  %-34s %12s %12s %12s %-10s  ratio to plain session\n", "", "min", "median",
                "max", "");
    for (const Mode& m : modes) {
        const std::string n = m.name;
        row((n + ": delivered rate").c_str(), rate[m.kind], "k/s", stat(rate[1]).med);
        row((n + ": CPU per delivered").c_str(), cpu[m.kind], "us", stat(cpu[1]).med);
        row((n + ": delivered").c_str(), deliv[m.kind], "%", 0);
    }
    std::printf("\npaced at 20 Mbit/s (%.0f datagrams/s for %.0f s), 3 runs\n", paced_per_sec,
                kPacedSeconds);
    for (const Mode& m : modes)
        row((std::string(m.name) + ": CPU per delivered").c_str(), pcpu[m.kind], "us",
            stat(pcpu[1]).med);

    if (avInitialize(4) < 0) return 1;
    std::vector<double> ch_rate[2], ch_cpu[2];
    for (int r = 0; r < std::min(runs, 3); ++r)
        for (int enc = 0; enc < 2; ++enc) {
            const auto [rate, cpu] = channel_run(enc ? kPass : nullptr);
            ch_rate[enc].push_back(rate);
            ch_cpu[enc].push_back(cpu);
        }
    avDeInitialize();
    std::printf("\nlibrary channel, 64 KB frames unpaced for %.0f s, %d runs\n", kChannelSeconds,
                std::min(runs, 3));
    row("plain: delivered", ch_rate[0], "MB/s", stat(ch_rate[0]).med);
    row("encrypted: delivered", ch_rate[1], "MB/s", stat(ch_rate[0]).med);
    row("plain: CPU per delivered MB", ch_cpu[0], "ms", stat(ch_cpu[0]).med);
    row("encrypted: CPU per delivered MB", ch_cpu[1], "ms", stat(ch_cpu[0]).med);

    std::printf("\nhandshake on loopback (listener open includes its one passphrase hash)\n");
    struct Hs {
        const char* name;
        const char* pass;
        unsigned ops, mem;
    } hs[] = {{"plain", nullptr, 0, 0},
              {"encrypted, default cost (2 passes, 64 MiB)", kPass, 0, 0},
              // The most a listener's announced cost makes a connector spend by default.
              {"encrypted, connector's default limit (4 passes, 256 MiB)", kPass, 4, 256 * 1024},
              {"encrypted, cheap cost (1 pass, 64 KiB)", kPass, 1, 64}};
    for (const Hs& h : hs) {
        std::vector<double> c, o;
        for (int r = 0; r < runs; ++r) {
            double open_ms = 0;
            c.push_back(handshake_ms(h.pass, h.ops, h.mem, &open_ms));
            o.push_back(open_ms);
        }
        std::printf("  %s\n", h.name);
        row("    connect", c, "ms", 0);
        row("    listener open", o, "ms", 0);
    }
    return 0;
}
