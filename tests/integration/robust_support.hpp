// Helpers of the robustness tests: calls that must return within a bound, checks
// of a closed channel's state, bounded stops, and payloads that prove their own
// integrity.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/channel_table.hpp"
#include "support/test_support.hpp"

namespace vidlane::test::robust {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A positive count from the environment variable name, else fallback.
inline int envCount(const char* name, int fallback) {
    const char* s = std::getenv(name);
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : fallback;
}

// Runs fn on a thread of its own and returns its result. A call still running
// after ms fails the test and ends the process: nothing could end it safely, and
// a hung test would only report a time-out without saying which call hung.
template <class F>
auto callWithin(int ms, const std::string& what, F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    std::future<R> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << ms << " ms";
        std::fflush(stdout);
        std::abort();
    }
    runner.join();
    return done.get();
}

inline bool anyClosingFlag(const AVInfo& r) {
    return AVInfo::isSet(r.m_bExit) || AVInfo::isSet(r.m_bRemoteTimeout) ||
           AVInfo::isSet(r.m_bInvalidSID);
}

inline bool threadsEnded(const AVInfo& r) {
    return AVInfo::isSet(r.m_bSureExitThread) &&
           (!r.isServer() || AVInfo::isSet(r.m_bSendThreadExited));
}

// Takes every control message still queued; returns the first negative result.
inline int drainIOCtrl(int avIndex) {
    char buf[1100];
    uint32_t type = 0;
    for (int i = 0; i < 100000; ++i) {
        const int r = avRecvIOCtrl(avIndex, &type, buf, sizeof buf, 0);
        if (r < 0) return r;
    }
    return 0;
}

// Stops the channel at avIndex as its side does and checks the stop keeps its
// bound (server: 80 x 40 ms polls plus one 1000 ms read time-out; client: 60 x
// 40 ms), allowing generous slack for a loaded machine. The channel's threads
// must end on their own afterwards, and the record must be free.
inline void expectBoundedStop(int avIndex, bool server, SleepRecorder& rec) {
    const AVInfoPtr r = usedRecordAt(avIndex);
    ASSERT_TRUE(r) << "channel " << avIndex << " is not open";
    const int rounds = server ? 80 : 60;
    const int boundMs = rounds * 40 + (server ? 1000 : 0);
    constexpr int kSlackMs = 6000;
    rec.clear();
    const auto t0 = std::chrono::steady_clock::now();
    callWithin(boundMs + 2 * kSlackMs, server ? "avServStop" : "avClientStop", [&] {
        if (server) {
            avServStop(avIndex);
        } else {
            avClientStop(avIndex);
        }
    });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_LE(ms, boundMs + kSlackMs) << (server ? "server" : "client") << " stop";
    const int polls = rec.count(platform::SleepSite::StopWait);
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, rounds);
    EXPECT_FALSE(usedRecordAt(avIndex)) << "record still in use after the stop";
    EXPECT_TRUE(waitFor([&] { return threadsEnded(*r); }, 10000))
        << "channel threads still running 10 s after the stop";
}

// Payloads that carry their own sequence number, length and an FNV-1a checksum
// of the bytes behind the 12-byte header, so a reader can prove each one whole.
constexpr size_t kProofHeader = 12;

inline uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// size must be at least kProofHeader.
inline std::vector<char> makeProof(uint32_t seq, size_t size) {
    std::vector<char> v(size);
    auto* p = reinterpret_cast<uint8_t*>(v.data());
    uint32_t x = seq * 2654435761u + 1;
    for (size_t i = kProofHeader; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
    putU32(p, seq);
    putU32(p + 4, static_cast<uint32_t>(size));
    putU32(p + 8, fnv1a(p + kProofHeader, size - kProofHeader));
    return v;
}

// True when the n bytes are one whole payload of makeProof; *seq gets its number.
inline bool checkProof(const char* data, size_t n, uint32_t* seq) {
    if (n < kProofHeader) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    if (readU32(p + 4) != n) return false;
    if (readU32(p + 8) != fnv1a(p + kProofHeader, n - kProofHeader)) return false;
    *seq = readU32(p);
    return true;
}

}  // namespace vidlane::test::robust
