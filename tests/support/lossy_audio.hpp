// An audio stream whose first transmissions are partly lost on the way: frame n
// holds 160 bytes that follow from n, and a seeded 5 % of the first copies of
// audio frames (media opcode 4) are dropped before the transport, resends passed
// on. Either end of a link may run it, the sender in a peer process included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/session_io.hpp"
#include "vidlane/session.h"
#include "vidlane/vidlane.h"

namespace vidlane::test {

struct LossyAudio {
    static constexpr uint32_t kFrames = 10000;
    static constexpr size_t kFrameBytes = 160;  // 20 ms of 8 kHz, 8-bit audio
    static constexpr double kLoss = 0.05;

    std::mutex mu;
    std::mt19937_64 rng{20240607};
    std::vector<uint8_t> dropped = std::vector<uint8_t>(kFrames, 0);
    uint32_t droppedCount = 0;

    void reset() {
        std::lock_guard<std::mutex> g(mu);
        rng.seed(20240607);
        dropped.assign(kFrames, 0);
        droppedCount = 0;
    }
    static LossyAudio& get() {
        static LossyAudio instance;
        return instance;
    }
    static int write(int sid, const char* buf, int len, unsigned char ch) {
        if (len >= 8 && buf[0] == 1 && buf[1] == 4) {
            const auto* b = reinterpret_cast<const uint8_t*>(buf);
            const uint32_t frmNo = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t{b[7]} << 24);
            LossyAudio& self = get();
            std::lock_guard<std::mutex> g(self.mu);
            if (std::uniform_real_distribution<double>(0, 1)(self.rng) < kLoss && frmNo < kFrames) {
                self.dropped[frmNo] = 1;
                ++self.droppedCount;
                return len;  // looks written to the sender
            }
        }
        return NEBU_Session_Write(sid, buf, len, ch);
    }
    // The transport with this loss in front of its writes.
    static const TransportOps* ops() {
        static const TransportOps lossy = {write,
                                           NEBU_Session_Read,
                                           NEBU_Session_Read_Check_Lost,
                                           NEBU_Session_Channel_ON,
                                           NEBU_Session_Channel_OFF,
                                           RT};
        return &lossy;
    }

    static std::vector<uint8_t> frameBytes(uint32_t n) {
        std::vector<uint8_t> p(kFrameBytes);
        for (size_t i = 0; i < kFrameBytes; ++i) {
            p[i] = static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8));
        }
        return p;
    }
    static void frameInfo(uint32_t n, uint8_t info[4]) {
        info[0] = static_cast<uint8_t>(n);
        info[1] = static_cast<uint8_t>(n >> 8);
        info[2] = 0xA5;
        info[3] = 0x5A;
    }
    // Sends every frame, one a millisecond; 0, or the first failing result.
    static int sendAll(int serv, std::atomic<uint32_t>* sent = nullptr) {
        for (uint32_t n = 0; n < kFrames; ++n) {
            const std::vector<uint8_t> data = frameBytes(n);
            uint8_t info[4];
            frameInfo(n, info);
            const int r = avSendAudioData(serv, reinterpret_cast<const char*>(data.data()),
                                          static_cast<int>(data.size()), info, 4);
            if (r != 0) return r;
            if (sent != nullptr) sent->store(n + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
};

}  // namespace vidlane::test
