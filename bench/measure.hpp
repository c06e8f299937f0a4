// Clocks and figures every benchmark program reports with.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vidlane::bench {

// Monotonic time in nanoseconds.
inline uint64_t nowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// User plus system CPU time of the whole process, in seconds.
inline double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The q-quantile (0..1, nearest rank) of values sorted ascending; NaN when empty.
inline double quantileOfSorted(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return std::nan("");
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
}

}  // namespace vidlane::bench
