// The viewer's closing summary and its statistics file.
#include <cstdio>
#include <fstream>

#include "common/viewer.hpp"

namespace vidtools {

namespace {

// The channel counters that go into the statistics file. Each name serves both as a member of
// r.stats and as the JSON key, so renaming a member here also renames the key that readers of the
// file see. A counter missing from this list is not written.
#define VIDTOOLS_STATS_FIELDS(X)                                                          \
    X(videoFramesQueued) X(videoFramesRefused) X(videoFramesSent) X(videoFramesDelivered) \
    X(videoFramesLost) X(videoFramesIncomplete) X(packetsWritten) X(writeFailures)        \
    X(packetsReceived) X(droppedQueueFull) X(droppedStale) X(droppedMalformed)            \
    X(droppedOther) X(bytesSent) X(bytesReceived) X(audioFramesSent)                      \
    X(audioFramesReceived) X(audioResendRequested) X(audioFramesResent)                   \
    X(audioFramesHandedOut) X(audioFramesLost) X(ioctrlSent) X(ioctrlRetransmitted)       \
    X(ioctrlAcked) X(ioctrlReceived) X(ioctrlDuplicates) X(sendQueueBytes)                \
    X(ioctrlQueueBytes) X(lastRttMs) X(chunksRequested) X(chunksResent) X(chunksRecovered)  \
    X(chunksTooLate) X(framesRepaired) X(requestsSent) X(recoveryRttUs)

// The same for members of ViewerReport itself. Booleans and fractional values are written one by
// one in writeStatsJson instead.
#define VIDTOOLS_VIEWER_FIELDS(X)                                                          \
    X(framesDelivered) X(framesWritten) X(lost) X(incomplete) X(corrupt) X(skippedUntilKey) \
    X(alreadyWritten)                                                                      \
    X(missingAtEnd) X(audioDelivered) X(audioWritten) X(audioLost) X(audioCorrupt)          \
    X(keyRequests) X(slowDownsSent) X(endVideo) X(endAudio) X(videoBytes) X(audioBytes)    \
    X(queueDrops) X(recvLimitBytes) X(recvLimitGrown) X(recvLimitShrunk) X(recvLimitRefused)   \
    X(recvLimitPeakBytes) X(reconnects)

}  // namespace

// Prints the totals over all sessions. Optional parts are appended to a line still open, so the
// printf after them begins with the newline.
void printSummary(const ViewerReport& r, const std::string& output) {
    // Bytes to megabits: 2,500,000 bytes in 10 s give 2.00 Mbit/s. A report with no elapsed time
    // gives 0.
    const double mbps =
        r.elapsedSec > 0 ? static_cast<double>(r.videoBytes + r.audioBytes) * 8 / r.elapsedSec / 1e6 : 0;
    std::printf("summary: %.1f s, %.2f Mbit/s of media\n", r.elapsedSec, mbps);
    std::printf("  video: %llu whole frames, %llu written, %llu lost, %llu incomplete, "
                "%llu skipped until a key frame, %llu failed the check",
                static_cast<unsigned long long>(r.framesDelivered),
                static_cast<unsigned long long>(r.framesWritten), static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.incomplete),
                static_cast<unsigned long long>(r.skippedUntilKey),
                static_cast<unsigned long long>(r.corrupt));
    // Only sessions whose end message arrived add to this count, as only they know how many frames
    // to expect.
    if (r.missingAtEnd > 0) {
        std::printf(", %llu missing at the end", static_cast<unsigned long long>(r.missingAtEnd));
    }
    // The time counts from the start of the session that wrote the first frame, not from the start
    // of the recording. A negative value leaves the part out.
    if (r.firstVideoAfterSec >= 0) std::printf("; first written %.0f ms after login", r.firstVideoAfterSec * 1000);
    // Rounded up to whole KB, as applyRecvLimit does for the library: 1025 bytes show as 2 KB.
    std::printf("\n  receive queue: %llu packets dropped for want of room, limit %u KB",
                static_cast<unsigned long long>(r.queueDrops), (r.recvLimitBytes + 1023) / 1024);
    if (r.recvLimitGrown > 0) {
        std::printf(" (grown %llu times for announced frames, up to %u KB; lowered %llu times)",
                    static_cast<unsigned long long>(r.recvLimitGrown),
                    (r.recvLimitPeakBytes + 1023) / 1024,
                    static_cast<unsigned long long>(r.recvLimitShrunk));
    }
    // A refused announcement points to the cap. The hint at a larger starting limit appears only
    // when packets were dropped, nothing was refused and the limit never grew.
    if (r.recvLimitRefused > 0) {
        std::printf("; %llu announced frames above --recv-limit-max",
                    static_cast<unsigned long long>(r.recvLimitRefused));
    } else if (r.queueDrops > 0 && r.recvLimitGrown == 0) {
        std::printf("; a larger --recv-limit may help");
    }
    if (r.reconnects > 0) std::printf("\n  reconnections: %llu", static_cast<unsigned long long>(r.reconnects));
    std::printf("\n  audio: %llu frames, %llu written, %llu lost, %llu recovered by resending, "
                "%llu failed the check\n",
                static_cast<unsigned long long>(r.audioDelivered),
                static_cast<unsigned long long>(r.audioWritten),
                static_cast<unsigned long long>(r.audioLost),
                static_cast<unsigned long long>(r.stats.audioFramesResent),
                static_cast<unsigned long long>(r.audioCorrupt));
    std::printf("  latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms; key-frame requests %llu\n",
                r.latencyP50Ms, r.latencyP99Ms, r.latencyMaxMs,
                static_cast<unsigned long long>(r.keyRequests));
    // Audio alone is enough to name the file; with nothing written the path is left out.
    if (r.framesWritten + r.audioWritten > 0) std::printf("  written to %s\n", output.c_str());
}

// Writes one JSON object with the members channel and viewer, replacing an existing file. On
// failure err names the path and the result is false.
bool writeStatsJson(const std::string& path, const ViewerReport& r, std::string& err) {
    std::ofstream out(path);
    if (!out) {
        err = "cannot create " + path;
        return false;
    }
    out << "{\n  \"channel\": {\n";
    // Empty before the first field and a comma with a newline from then on, so no comma leads or
    // trails the list.
    const char* sep = "";
// The # operator turns the field name into the key, so lastRttMs writes a key of that name
// followed by the value of r.stats.lastRttMs.
#define VIDTOOLS_EMIT(f)                                  \
    out << sep << "    \"" #f "\": " << r.stats.f; \
    sep = ",\n";
    VIDTOOLS_STATS_FIELDS(VIDTOOLS_EMIT)
    out << "\n  },\n  \"viewer\": {\n";
    // The second object starts its own list, so its first field must have no comma before it.
    sep = "";
#define VIDTOOLS_EMIT_VIEWER(f)                    \
    out << sep << "    \"" #f "\": " << r.f; \
    sep = ",\n";
    VIDTOOLS_VIEWER_FIELDS(VIDTOOLS_EMIT_VIEWER)
#undef VIDTOOLS_EMIT
#undef VIDTOOLS_EMIT_VIEWER
    out << sep << "    \"endSeen\": " << (r.endSeen ? "true" : "false");
    // Spelled out, since a bool would stream as 1 or 0.
    out << ",\n    \"busy\": " << (r.busy ? "true" : "false");
    // Doubles go out with the stream's default six significant digits: 1234.5678 becomes 1234.57.
    out << ",\n    \"firstVideoAfterSec\": " << r.firstVideoAfterSec;
    out << ",\n    \"elapsedSec\": " << r.elapsedSec;
    out << ",\n    \"latencyP50Ms\": " << r.latencyP50Ms;
    out << ",\n    \"latencyP99Ms\": " << r.latencyP99Ms;
    out << ",\n    \"latencyMaxMs\": " << r.latencyMaxMs;
    out << "\n  }\n}\n";
    // Closing flushes the buffer, so an error such as a full disk may show only now. The stream
    // must be tested after this, not before.
    out.close();
    if (!out) {
        err = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace vidtools
