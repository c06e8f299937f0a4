/*
 * Measures one contender over a simulated lossy link and prints the result as text lines on
 * stdout. The relay starts first, then the runner chosen by the contender's name prefix fills the
 * shared receive counters, outcome and CPU/wall mark. The mark is closed before the relay is
 * stopped, and only then are the figures derived and printed. A run that does not succeed still
 * prints a CELL line, with an error in place of the figures, and returns 1.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "compare_live/cells.hpp"
#include "compare_live/contenders.hpp"
#include "compare_live/relay.hpp"

namespace vidlane::bench {

int runCell(const Cell& cell) {
    alarm(static_cast<unsigned>(cell.seconds + 90));  // a stuck cell ends itself
    Relay relay;
    // Loss is given in percent but passed as a fraction, so 2 becomes 0.02. The relay gets half
    // the round-trip time.
    if (!relay.start(cell.lossPct / 100.0, cell.rttMs / 2, cell.outageMs)) {
        std::fprintf(stderr, "relay failed\n");
        return 1;
    }
    FrameSource src(cell.frameSize());
    Received rx;
    rx.latencyMs.reserve(static_cast<size_t>(cell.frames()));
    Outcome out;
    Mark mark;
    mark.perThread = cell.perThread;
    // rfind with position 0 can match only at the start, so this is a prefix test and any suffix
    // on the name still selects the same runner.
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
    // A negative cpuEnd means the runner has not closed the mark itself. Closing it here, before
    // relay.stop(), keeps the shutdown out of the CPU and wall figures.
    if (mark.cpuEnd < 0) mark.end();
    const double cpu = mark.cpuEnd - mark.cpu;
    const double wall = std::chrono::duration<double>(mark.wallEnd - mark.wall).count();
    const auto [forwarded, dropped] = relay.stop();
    if (!out.ok) {
        std::printf("CELL contender=%s rate=%g loss=%g error=\"%s\"\n", cell.contender.c_str(),
                    cell.rateMbit, cell.lossPct, out.error.c_str());
        return 1;
    }
    for (const auto& [key, seconds] : mark.threads1) {
        // A thread absent from the first snapshot counts from zero. One that went from 0.25 s to
        // 0.75 s prints 500.00.
        const auto before = mark.threads0.find(key);
        std::printf("THREAD %s cpu_ms=%.2f\n", key.c_str(),
                    1e3 * (seconds - (before == mark.threads0.end() ? 0 : before->second)));
    }
    // Both the distribution file and quantileOfSorted below need ascending order.
    std::sort(rx.latencyMs.begin(), rx.latencyMs.end());
    if (!cell.outDir.empty()) {
        std::ofstream lat(cell.outDir + "/latency_" + cell.contender + "_" +
                          std::to_string(static_cast<int>(cell.rateMbit)) + "_" +
                          std::to_string(static_cast<int>(cell.lossPct)) +
                          (cell.rttMs > 0 ? "_rtt" + std::to_string(cell.rttMs) : "") +
                          (cell.outageMs > 0 ? "_outage" + std::to_string(cell.outageMs) : "") +
                          ".dat");
        // Each row pairs a latency with the share of samples up to that position: four samples
        // give 0.25, 0.5, 0.75 and 1.
        for (size_t i = 0; i < rx.latencyMs.size(); ++i)
            lat << rx.latencyMs[i] << ' '
                << static_cast<double>(i + 1) / static_cast<double>(rx.latencyMs.size()) << '\n';
    }
    const uint64_t delivered = rx.delivered.load();
    // Decimal gigabytes. With no bytes received, the CPU cost per gigabyte is printed as nan
    // instead of dividing by zero.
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
        static_cast<unsigned long long>(rx.corrupt.load()), quantileOfSorted(rx.latencyMs, 0.5),
        quantileOfSorted(rx.latencyMs, 0.99), cpu, wall > 0 ? 100 * cpu / wall : 0.0,
        gb > 0 ? cpu / gb : std::nan(""), statusKb("VmHWM:"),
        static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(out.resent), out.note.c_str(), out.detail.c_str());
    return 0;
}

}  // namespace vidlane::bench
