// The work every contender does: the cell it runs, the frames it sends and
// checks, and the chunk framing and reassembly of the two baselines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compare_live/common.hpp"

namespace vidlane::bench {

struct Cell {
    std::string contender;
    double rateMbit = 0;
    double lossPct = 0;
    int rttMs = 0;     // round trip the relay adds (half each way)
    int outageMs = 0;  // one outage of the server-to-client direction
    int seconds = 5;
    std::string outDir;
    bool perThread = false;  // print each thread's CPU in the stream
    int frameSize() const { return static_cast<int>(rateMbit * 1e6 / 8 / kFps); }
    int frames() const { return seconds * kFps; }
};

// The frame every contender sends: header (number, size, send time), a fixed
// pseudo-random body, trailer. The receiver checks every byte.
class FrameSource {
  public:
    explicit FrameSource(int size) : buf_(static_cast<size_t>(size)) {
        uint64_t s = 42;
        for (auto& b : buf_) b = static_cast<uint8_t>(splitmix(s));
        body_ = buf_;
    }
    const uint8_t* make(uint32_t frameNo) {
        put32(buf_.data(), frameNo);
        put32(buf_.data() + 4, static_cast<uint32_t>(buf_.size()));
        put64(buf_.data() + 8, nowNs());
        put32(buf_.data() + buf_.size() - kFrameTrailer, frameNo);
        return buf_.data();
    }
    int size() const { return static_cast<int>(buf_.size()); }
    // True when data is frame frameNo, byte for byte.
    bool check(const uint8_t* data, int size, uint32_t frameNo) const {
        const size_t n = buf_.size();
        return size == static_cast<int>(n) && get32(data) == frameNo && get32(data + 4) == n &&
               get32(data + n - kFrameTrailer) == frameNo &&
               std::memcmp(data + kFrameHeader, body_.data() + kFrameHeader,
                           n - kFrameHeader - kFrameTrailer) == 0;
    }

  private:
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> body_;
};

// Written by the receiving thread only; the counters are atomic so that the main
// thread can watch progress while draining.
struct Received {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> incomplete{0};
    std::atomic<uint64_t> corrupt{0};
    uint64_t bytes = 0;
    std::vector<double> latencyMs;

    void frame(const FrameSource& src, const uint8_t* data, int size, uint32_t frameNo) {
        const uint64_t t1 = nowNs();
        if (!src.check(data, size, frameNo)) {
            corrupt.fetch_add(1);
            return;
        }
        latencyMs.push_back(static_cast<double>(t1 - get64(data + 8)) * 1e-6);
        bytes += static_cast<uint64_t>(size);
        delivered.fetch_add(1);
    }
};

// Reassembly for the two baselines: frames by number from 12-byte-headed chunks.
// A few frames may be in progress at once; one pushed out unfinished is incomplete.
class Reassembler {
  public:
    Reassembler(const FrameSource& src, Received& rx) : src_(src), rx_(rx) {
        for (auto& s : slots_) s.data.resize(static_cast<size_t>(src.size()));
    }
    void chunk(const uint8_t* p, int n) {
        if (n < kChunkHeader) return;
        const uint32_t frameNo = get32(p);
        const uint16_t idx = get16(p + 4);
        const uint16_t count = get16(p + 6);
        const uint32_t frameSize = get32(p + 8);
        const size_t off = static_cast<size_t>(idx) * kChunk;
        const size_t len = static_cast<size_t>(n - kChunkHeader);
        if (frameSize != static_cast<uint32_t>(src_.size()) || idx >= count ||
            off + len > frameSize) {
            rx_.corrupt.fetch_add(1);
            return;
        }
        if (done_.count(frameNo)) return;
        Slot& s = slots_[frameNo % kSlots];
        if (!s.active || s.frameNo != frameNo) {
            if (s.active) rx_.incomplete.fetch_add(1);
            s.active = true;
            s.frameNo = frameNo;
            s.have.assign(count, false);
            s.got = 0;
        }
        if (s.have[idx]) return;
        s.have[idx] = true;
        ++s.got;
        std::memcpy(s.data.data() + off, p + kChunkHeader, len);
        if (s.got == count) {
            rx_.frame(src_, s.data.data(), static_cast<int>(frameSize), frameNo);
            s.active = false;
            done_.insert(frameNo);
            if (done_.size() > 64) done_.erase(done_.begin());
        }
    }
    void finish() {
        for (auto& s : slots_)
            if (s.active) rx_.incomplete.fetch_add(1);
    }

  private:
    static constexpr int kSlots = 4;
    struct Slot {
        bool active = false;
        uint32_t frameNo = 0;
        int got = 0;
        std::vector<bool> have;
        std::vector<uint8_t> data;
    };
    const FrameSource& src_;
    Received& rx_;
    Slot slots_[kSlots];
    std::set<uint32_t> done_;
};

// Cuts a frame into 12-byte-headed chunks of the library's chunk size.
template <typename Send>
void sendChunks(const uint8_t* frame, int size, uint32_t frameNo, bool pace, Send&& send) {
    uint8_t pkt[kChunkHeader + kChunk];
    const int count = (size + kChunk - 1) / kChunk;
    for (int i = 0; i < count; ++i) {
        const int len = std::min(kChunk, size - i * kChunk);
        put32(pkt, frameNo);
        put16(pkt + 4, static_cast<uint16_t>(i));
        put16(pkt + 6, static_cast<uint16_t>(count));
        put32(pkt + 8, static_cast<uint32_t>(size));
        std::memcpy(pkt + kChunkHeader, frame + i * kChunk, static_cast<size_t>(len));
        send(pkt, kChunkHeader + len);
        if (pace && (i + 1) % kPaceInterval == 0 && i + 1 < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPaceDelayMs));
    }
}

}  // namespace vidlane::bench
