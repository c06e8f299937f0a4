// What every part of the side-by-side comparison shares: its constants, byte
// order helpers, the seeded drop decision, clocks and loopback sockets.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "measure.hpp"

namespace vidlane::bench {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kChunk = 1024;      // our library's chunk size; the baselines use the same
constexpr int kChunkHeader = 12;  // frame number, chunk index, chunk count, frame size
constexpr int kFrameHeader = 16;  // frame number, size, send time (ns) at the frame's start
constexpr int kFrameTrailer = 4;  // frame number again at the end
constexpr uint64_t kLossSeed = 0x5EEDF00Dull;
// Pacing used for our library and for raw UDP: a 1 ms sleep after every 32
// packets, room for about 250 Mbit/s, so even 100 Mbit/s frames leave in ~13 ms.
constexpr uint16_t kPaceInterval = 32;
constexpr uint16_t kPaceDelayMs = 1;
constexpr uint64_t kRateBytesPerSec = 250000000 / 8;  // the room of 1 ms per 32 packets
constexpr uint32_t kRateBurst = 64 * 1024;
constexpr int kClientBufKb = 4096;  // holds several 100 Mbit/s frames (417 KB each)
constexpr int kSocketBuf = 4 << 20;
constexpr auto kPollSleep = std::chrono::microseconds(500);  // receiver poll of our library

uint64_t splitmix(uint64_t& s);

// Seeded drop decision, the same sequence wherever it is used.
class Dropper {
  public:
    explicit Dropper(double loss) : loss_(loss) {}
    bool drop() {
        return loss_ > 0 && static_cast<double>(splitmix(state_) >> 11) * 0x1p-53 < loss_;
    }

  private:
    double loss_;
    uint64_t state_ = kLossSeed;
};

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A "key: value kB" line of /proc/self/status (VmHWM:, ...); -1 when absent.
long statusKb(const char* key);
// A UDP socket bound to a free loopback port, with 4 MB buffers; -1 on failure.
int udpSocket(sockaddr_in* bound);
sockaddr_in loopback(unsigned short port);
// Connects receiver to a relay's front port and gives both sockets a 100 ms
// receive time-out; the receiver says hello through the relay until the sender
// hears it, and the sender is connected to whoever spoke. False when no hello
// came through.
bool meetThroughRelay(int sender, int receiver, unsigned short frontPort);

// CPU and wall clock at the start of streaming.
// CPU time of each thread of this process, keyed "tid:name".
std::map<std::string, double> threadCpuSeconds();

struct Mark {
    double cpu = 0;
    Clock::time_point wall = Clock::now();
    double cpuEnd = -1;  // set by end(); until then the cell's end counts
    bool perThread = false;  // --threads: each thread's CPU in the stream, by name
    std::map<std::string, double> threads0;
    std::map<std::string, double> threads1;
    Clock::time_point wallEnd{};
    void take() {
        if (perThread) threads0 = threadCpuSeconds();
        cpu = cpuSeconds();
        wall = Clock::now();
    }
    // The stream is over and the receiver has stopped: what the contender spends
    // to tear down its connection is not a cost of the stream's packets.
    // The last frame is accounted for; taken before the receiving threads stop,
    // so that their time is still there to read.
    void streamOver() {
        if (perThread) threads1 = threadCpuSeconds();
    }
    void end() {
        cpuEnd = cpuSeconds();
        wallEnd = Clock::now();
    }
};

}  // namespace vidlane::bench
