// Idle channels with a waiter each: 64 channels (32 camera-viewer pairs over
// in-process sessions), open and idle, measured in the same run
//   - with no application thread at all (the library's own idle cost: the
//     baseline),
//   - with a thread per channel blocked in avWaitEvents (viewers wait for frames
//     by number, audio and control messages, cameras for control messages),
//   - with a thread per viewer polling avRecvFrameData2 every 0.5 ms, as an
//     application without the wait does.
//
// usage: vidlane_bench_idle_waiters [--pairs N] [--seconds S] [--runs N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames by number, audio and control messages: the pollers' avRecvFrameData2 may
// run beside this wait, which a wait for AV_EVENT_FRAME would not allow.
constexpr unsigned kViewerEvents = AV_EVENT_FRAME_BY_NUMBER | AV_EVENT_AUDIO | AV_EVENT_IOCTRL;

using vidlane::bench::cpuSeconds;

// Percent of one core the process used over seconds.
double corePercent(double seconds) {
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return 100 * (cpuSeconds() - cpu0) / wall;
}

int intArg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = intArg(argc, argv, "--pairs", 32);
    const int seconds = intArg(argc, argv, "--seconds", 5);
    const int runs = intArg(argc, argv, "--runs", 3);
    const int channels = 2 * pairs;
    std::printf("idle: %d channels (%d pairs, in-process sessions), %d s a phase, %d runs\n",
                channels, pairs, seconds, runs);
    std::printf("  %4s %16s %16s %16s %12s\n", "run", "no threads %", "waiters %", "pollers %",
                "waiters-base");
    std::printf("  %4s %16s %16s %16s %12s\n", "", "(per channel)", "(per channel)", "(per viewer)",
                "(per ch.)");
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        avInitialize(channels);
        std::vector<int> sids(static_cast<size_t>(channels), -1);
        std::vector<int> serv(static_cast<size_t>(pairs), -1);
        std::vector<int> cli(static_cast<size_t>(pairs), -1);
        for (int i = 0; i < pairs; ++i) {
            vls_pair_create(&sids[2 * i], &sids[2 * i + 1]);
            std::thread s([&, i] { serv[i] = avServStart(sids[2 * i], "u", "p", 10, 0, 0); });
            cli[i] = avClientStart(sids[2 * i + 1], "u", "p", 10, nullptr, 0);
            s.join();
            if (serv[i] < 0 || cli[i] < 0) ++failures;
        }
        const double base = corePercent(seconds);

        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < pairs; ++i) {
            waiters.emplace_back([&, i] {
                for (int w = 0; w >= 0 && (w & AV_EVENT_CLOSED) == 0;) {
                    w = avWaitEvents(cli[i], kViewerEvents, -1);
                    if (w >= 0 && (w & AV_EVENT_CLOSED) == 0) woken.fetch_add(1);
                }
            });
            waiters.emplace_back([&, i] {
                for (int w = 0; w >= 0 && (w & AV_EVENT_CLOSED) == 0;) {
                    w = avWaitEvents(serv[i], AV_EVENT_IOCTRL, -1);
                    if (w >= 0 && (w & AV_EVENT_CLOSED) == 0) woken.fetch_add(1);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double waiting = corePercent(seconds);

        std::atomic<bool> stop{false};
        std::vector<std::thread> pollers;
        for (int i = 0; i < pairs; ++i) {
            pollers.emplace_back([&, i] {
                std::vector<char> buf(65536);
                while (!stop.load()) {
                    int actual = 0;
                    uint32_t expected = 0, info = 0, frmNo = 0;
                    avRecvFrameData2(cli[i], buf.data(), static_cast<int>(buf.size()), &actual,
                                     &expected, nullptr, 0, &info, &frmNo);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        const double polling = corePercent(seconds);
        stop = true;
        for (std::thread& t : pollers) t.join();

        for (int i = 0; i < pairs; ++i) {
            avClientStop(cli[i]);
            avServStop(serv[i]);
        }
        for (std::thread& t : waiters) t.join();
        for (int sid : sids) vls_close(sid);
        avDeInitialize();
        std::printf("  %4d %16.4f %16.4f %16.4f %12.4f   (spurious wakes %d)\n", run,
                    base / channels, waiting / channels, (polling - waiting) / pairs,
                    (waiting - base) / channels, woken.load());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
