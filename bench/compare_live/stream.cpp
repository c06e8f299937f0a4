/*
 * Sends one cell's frames at a steady kFps, then waits up to 3 s for stragglers while rx counts
 * what arrives.
 */
#include <chrono>
#include <thread>

#include "compare_live/contenders.hpp"

namespace vidlane::bench {

void stream(const Cell& cell, FrameSource& src, Received& rx, Outcome& out,
            const std::function<bool(const uint8_t*, uint32_t)>& send) {
    const auto period = std::chrono::nanoseconds(1000000000 / kFps);
    const auto t0 = Clock::now() + std::chrono::milliseconds(20);
    for (int i = 0; i < cell.frames(); ++i) {
        // Deadlines count from t0, so a slow send does not shift the schedule of later frames.
        std::this_thread::sleep_until(t0 + i * period);
        if (!send(src.make(static_cast<uint32_t>(i)), static_cast<uint32_t>(i))) ++out.refused;
    }
    const auto drainStart = Clock::now();
    auto lastChange = drainStart;
    uint64_t seen = 0;
    while (Clock::now() - drainStart < std::chrono::seconds(3)) {
        const uint64_t now = rx.delivered.load() + rx.incomplete.load();
        // 290 delivered, 6 incomplete and 4 refused settle 300 frames. Frames lost entirely show
        // up in no counter, hence the second exit after 600 ms without change.
        if (now + out.refused >= static_cast<uint64_t>(cell.frames())) break;
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > std::chrono::milliseconds(600)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vidlane::bench
