/*
 * Prints the live status, rewritten in place on a terminal and as separate lines elsewhere. The
 * caller asks due or nextDueUs when to print and passes print a snapshot of running totals; print
 * derives the rates from the snapshot before it and starts the next period. finish prints one last
 * line whether or not it is due.
 */
#include "common/progress.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "wire/util.hpp"

namespace vidtools {

// A terminal is refreshed every 250 ms, other output gets one line a second.
Progress::Progress(bool enabled)
    : enabled_(enabled), tty_(isatty(STDOUT_FILENO) != 0), periodUs_(tty_ ? 250000 : 1000000),
      lastUs_(steadyUs()) {}

bool Progress::due(int64_t nowUs) const { return enabled_ && nowUs - lastUs_ >= periodUs_; }

int64_t Progress::nextDueUs() const { return enabled_ ? lastUs_ + periodUs_ : INT64_MAX; }

void Progress::print(const ProgressSnapshot& s) {
    const int64_t now = steadyUs();
    // Rates cover only the time since the last line: 15 more frames in 0.5 s show as 30 fps. No
    // time passed gives 0 instead of a division by zero.
    const double dt = s.elapsedSec - prev_.elapsedSec;
    const double fps = dt > 0 ? static_cast<double>(s.frames - prev_.frames) / dt : 0;
    const double mbps = dt > 0 ? static_cast<double>(s.bytes - prev_.bytes) * 8 / dt / 1e6 : 0;
    char latency[32];
    if (s.latencyMs >= 0) {
        std::snprintf(latency, sizeof latency, "%.0f ms", s.latencyMs);
    } else {
        std::snprintf(latency, sizeof latency, "-");
    }
    char extra[64] = "";
    if (s.reconnects > 0) {
        std::snprintf(extra, sizeof extra, " | reconnects %llu", static_cast<unsigned long long>(s.reconnects));
    }
    // On a terminal the carriage return goes back to the line's start and the closing escape
    // clears what a longer line left behind.
    std::printf("%s%6.1f s | video %6llu frames %5.1f fps %6.2f Mbit/s | lost %llu incomplete %llu "
                "queue drops %llu | audio %llu recovered %llu | latency %s%s%s",
                tty_ ? "\r" : "", s.elapsedSec, static_cast<unsigned long long>(s.frames), fps, mbps,
                static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.incomplete),
                static_cast<unsigned long long>(s.queueDrops),
                static_cast<unsigned long long>(s.audioFrames),
                static_cast<unsigned long long>(s.audioRecovered), latency, extra,
                tty_ ? "\033[K" : "\n");
    std::fflush(stdout);
    printed_ = true;
    prev_ = s;
    lastUs_ = now;
}

void Progress::finish(const ProgressSnapshot& s) {
    if (!enabled_) return;
    print(s);
    if (tty_ && printed_) std::printf("\n");
    std::fflush(stdout);
}

}  // namespace vidtools
