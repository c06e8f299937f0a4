// Streams both ends of an integration case agree on, so that either end may run
// in a peer process: video frames whose sizes, frame information and bytes follow
// from their number, and numbered control messages. Public API only, no gtest.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"

namespace vidlane::test::stream {

// Video: kFrames real frames, then small trailing frames that end the readers'
// waits for the last real ones.
constexpr uint32_t kFrames = 120;
constexpr uint32_t kTrailer = 12;

inline uint32_t frameSize(uint32_t f) {
    return f >= kFrames ? 1 + f % 7 : 1 + (f * 7919u) % 40000u;
}
inline uint16_t infoSize(uint32_t f) { return f % 3 == 0 ? static_cast<uint16_t>(f % 200) : 0; }
inline uint8_t frameByte(uint32_t f, size_t o) {
    return static_cast<uint8_t>((f * 13 + o * 5) % 251 + 1);
}

// A frame's bytes followed by its frame information.
inline std::vector<uint8_t> joinedFrame(uint32_t f) {
    std::vector<uint8_t> v(size_t{frameSize(f)} + infoSize(f));
    for (size_t o = 0; o < v.size(); ++o) v[o] = frameByte(f, o);
    return v;
}

// Sends every frame and the trailer; a full queue is waited out, as a camera
// would drop or wait. 0, or the result that stopped it; *failedFrame names the frame.
inline int sendVideo(int serv, uint32_t* failedFrame = nullptr) {
    for (uint32_t f = 0; f < kFrames + kTrailer; ++f) {
        const std::vector<uint8_t> joined = joinedFrame(f);
        const uint16_t info = infoSize(f);
        int result = AV_ER_EXCEED_MAX_SIZE;
        for (int tries = 0; result == AV_ER_EXCEED_MAX_SIZE && tries < 5000; ++tries) {
            result = avSendFrameData(serv, reinterpret_cast<const char*>(joined.data()),
                                     static_cast<int>(frameSize(f)),
                                     info > 0 ? joined.data() + frameSize(f) : nullptr, info);
            if (result == AV_ER_EXCEED_MAX_SIZE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (result != 0 && result != AV_ER_EXCEED_MAX_ALARM) {
            if (failedFrame != nullptr) *failedFrame = f;
            return result;
        }
    }
    return 0;
}

// Control messages: message seq has type kTypeBase + seq and carries seq in its
// first four bytes, then seq % 61 bytes that follow from it.
constexpr uint32_t kTypeBase = 0x1000;

inline std::vector<char> messageData(int seq) {
    std::vector<char> d(4 + static_cast<size_t>(seq % 61));
    for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
    for (size_t i = 4; i < d.size(); ++i) d[i] = static_cast<char>(seq + static_cast<int>(i));
    return d;
}

// Sends count messages in turn; 0, or the first failing result (*failedSeq names it).
inline int sendMessages(int index, int count, int* failedSeq = nullptr) {
    for (int seq = 0; seq < count; ++seq) {
        const std::vector<char> d = messageData(seq);
        const int rc = avSendIOCtrl(index, kTypeBase + static_cast<uint32_t>(seq), d.data(),
                                    static_cast<int>(d.size()));
        if (rc != 0) {
            if (failedSeq != nullptr) *failedSeq = seq;
            return rc;
        }
    }
    return 0;
}

// Takes messages until count arrived or stop is set; each must be the next one.
// Returns an empty string, or what arrived instead of the next message.
inline std::string receiveMessages(int index, int count, std::atomic<int>& received,
                                   const std::atomic<bool>& stop) {
    std::vector<char> buf(1024);
    while (received.load() < count && !stop.load()) {
        uint32_t type = 0;
        const int n = avRecvIOCtrl(index, &type, buf.data(), static_cast<int>(buf.size()), 200);
        if (n == AV_ER_WAIT_TIMEOUT) continue;
        const int seq = received.load();
        const std::vector<char> want = messageData(seq);
        if (n != static_cast<int>(want.size()) || type != kTypeBase + static_cast<uint32_t>(seq) ||
            !std::equal(want.begin(), want.end(), buf.begin())) {
            return "expected message " + std::to_string(seq) + ", got result " +
                   std::to_string(n) + " type " + std::to_string(type);
        }
        ++received;
    }
    return {};
}

}  // namespace vidlane::test::stream
