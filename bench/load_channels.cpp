// Load benchmark: 64 channels (32 camera-viewer pairs) open at once in one
// process. Reports the CPU cost per channel while idle (open, nothing sent) and
// while streaming (by default 30 frames/s of 20 KB and 50 audio frames/s per
// pair), and the peak memory per channel above the memory before any channel
// was opened. Baseline for the streaming cost: a plain memcpy of the same bytes,
// measured in the same run.
//
//   vidlane_bench_load_channels [--pairs N] [--idle S] [--stream S] [--fps N]
//                               [--frame-bytes N] [--audio-fps N] [--audio-bytes N]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/load_channels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the whole process (who = RUSAGE_SELF) or of the calling thread.
double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    const auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Phase {
    double wall = 0;
    double cpu = 0;
    double cores() const { return wall > 0 ? cpu / wall : 0; }
};

Phase measure(double seconds) {
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Phase p;
    p.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    p.cpu = cpuSeconds() - cpu0;
    return p;
}

// CPU seconds a plain memcpy on this thread needs for `bytes`, in chunks of `chunk`.
double memcpyCpuSeconds(uint64_t bytes, size_t chunk) {
    std::vector<char> from(chunk, 'x');
    std::vector<char> to(chunk);
    const double cpu0 = cpuSeconds(RUSAGE_THREAD);
    for (uint64_t done = 0; done < bytes; done += chunk) {
        std::memcpy(to.data(), from.data(), chunk);
        // Keeps the copy from being optimised away.
        asm volatile("" : : "r"(to.data()) : "memory");
        from[done % chunk] = static_cast<char>(done);
    }
    return cpuSeconds(RUSAGE_THREAD) - cpu0;
}

int intArg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    vidlane::load::LoadConfig cfg;
    cfg.pairs = intArg(argc, argv, "--pairs", 32);
    cfg.fps = intArg(argc, argv, "--fps", 30);
    cfg.frameBytes = intArg(argc, argv, "--frame-bytes", 20480);
    cfg.audioFps = intArg(argc, argv, "--audio-fps", 50);
    cfg.audioBytes = intArg(argc, argv, "--audio-bytes", 320);
    const int idleSeconds = intArg(argc, argv, "--idle", 5);
    const int streamSeconds = intArg(argc, argv, "--stream", 10);
    const int channels = 2 * cfg.pairs;

    vidlane::load::LoadRig rig(cfg);
    const long baseKiB = vidlane::load::statusKiB("VmRSS:");
    if (const int r = rig.open(); r != 0) {
        std::fprintf(stderr, "opening the channels failed: %d (%s)\n", r, vidlane_strerror(r));
        return 1;
    }
    const long openKiB = vidlane::load::statusKiB("VmRSS:");
    const Phase idle = measure(idleSeconds);

    rig.startStreaming();
    const Phase stream = measure(streamSeconds);
    rig.stopStreaming();
    const long peakKiB = vidlane::load::statusKiB("VmHWM:");
    const uint64_t sent = rig.bytesSent();
    const uint64_t delivered = rig.bytesDelivered();
    uint64_t minFrames = UINT64_MAX;
    uint64_t frames = 0;
    uint64_t audio = 0;
    for (int i = 0; i < rig.pairs(); ++i) {
        minFrames = std::min(minFrames, rig.framesDelivered(i));
        frames += rig.framesDelivered(i);
        audio += rig.audioDelivered(i);
    }
    rig.close();
    const double copyCpu = memcpyCpuSeconds(sent, static_cast<size_t>(cfg.frameBytes));

    const double gb = static_cast<double>(sent) / 1e9;
    std::printf("load: %d channels (%d camera-viewer pairs, in-process sessions)\n", channels,
                cfg.pairs);
    std::printf("  streaming: %d fps x %d B video + %d fps x %d B audio per pair, %d s\n", cfg.fps,
                cfg.frameBytes, cfg.audioFps, cfg.audioBytes, streamSeconds);
    std::printf("  delivered: %.1f video fps per pair (slowest pair %.1f), %.1f audio fps, "
                "%.1f MB/s; send refusals %llu\n",
                static_cast<double>(frames) / cfg.pairs / stream.wall,
                static_cast<double>(minFrames) / stream.wall,
                static_cast<double>(audio) / cfg.pairs / stream.wall,
                static_cast<double>(delivered) / 1e6 / stream.wall,
                static_cast<unsigned long long>(rig.sendFailures()));
    std::printf("  CPU idle:      %.3f %% of a core per channel (%.2f %% in all, %d s)\n",
                100 * idle.cores() / channels, 100 * idle.cores(), idleSeconds);
    std::printf("  CPU streaming: %.3f %% of a core per channel (%.2f %% in all)\n",
                100 * stream.cores() / channels, 100 * stream.cores());
    std::printf("  CPU per GB sent: %.2f s; memcpy of the same bytes: %.3f s; ratio %.1f\n",
                gb > 0 ? stream.cpu / gb : 0, gb > 0 ? copyCpu / gb : 0,
                copyCpu > 0 ? stream.cpu / copyCpu : 0);
    std::printf("  memory: baseline %ld KiB; open and idle +%.1f KiB per channel; peak +%.1f KiB "
                "per channel (VmHWM %ld KiB)\n",
                baseKiB, static_cast<double>(openKiB - baseKiB) / channels,
                static_cast<double>(peakKiB - baseKiB) / channels, peakKiB);
    return minFrames > 0 ? 0 : 1;
}
