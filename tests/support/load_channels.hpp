// Many camera-viewer pairs in one process over in-process session pairs: opens
// them all, streams video and audio on every pair from one pacing thread and
// reads every viewer from one reading thread, counting what arrives per pair.
// Used by the load benchmark and by its bounded test; public API only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace vidlane::load {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
inline long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

struct LoadConfig {
    int pairs = 32;
    int fps = 30;             // video frames per second per pair
    int frameBytes = 20480;
    int audioFps = 50;        // audio frames per second per pair
    int audioBytes = 320;
};

class LoadRig {
public:
    explicit LoadRig(const LoadConfig& cfg) : cfg_(cfg), pairs_(static_cast<size_t>(cfg.pairs)) {
        for (Pair& p : pairs_) vls_pair_create(&p.serverSid, &p.clientSid);
    }
    ~LoadRig() {
        stopStreaming();
        close();
        for (Pair& p : pairs_) {
            vls_close(p.serverSid);
            vls_close(p.clientSid);
        }
    }
    LoadRig(const LoadRig&) = delete;
    LoadRig& operator=(const LoadRig&) = delete;

    // Initialises the library and logs every pair in. Returns 0, or the first
    // failure's code.
    int open() {
        if (avInitialize(2 * cfg_.pairs) != 2 * cfg_.pairs) return AV_ER_NOT_INITIALIZED;
        initialised_ = true;
        std::vector<std::thread> servers;
        for (Pair& p : pairs_) {
            servers.emplace_back([&p] { p.serv = avServStart(p.serverSid, "load", "pw", 20, 0, 0); });
        }
        int failure = 0;
        for (Pair& p : pairs_) {
            p.cli = avClientStart(p.clientSid, "load", "pw", 20, nullptr, 0);
            if (p.cli < 0 && failure == 0) failure = p.cli;
        }
        for (std::thread& t : servers) t.join();
        for (const Pair& p : pairs_) {
            if (p.serv < 0 && failure == 0) failure = p.serv;
        }
        return failure;
    }

    void startStreaming() {
        stop_.store(false);
        stopPacing_.store(false);
        pacer_ = std::thread([this] { pace(); });
        reader_ = std::thread([this] { read(); });
    }

    // Ends the sending; the reader goes on taking what is still on its way.
    void stopSending() {
        stopPacing_.store(true);
        if (pacer_.joinable()) pacer_.join();
    }

    void stopStreaming() {
        stopSending();
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }

    // With the sending stopped: one more video frame on every pair, so that the
    // reader can judge every frame before it. Returns the pairs that refused it.
    int sendTrailer() {
        const std::vector<char> frame(static_cast<size_t>(cfg_.frameBytes), 'v');
        int refused = 0;
        for (Pair& p : pairs_) {
            int r = AV_ER_EXCEED_MAX_SIZE;
            for (int tries = 0; r == AV_ER_EXCEED_MAX_SIZE && tries < 1000; ++tries) {
                r = avSendFrameData(p.serv, frame.data(), cfg_.frameBytes, nullptr, 0);
                if (r == AV_ER_EXCEED_MAX_SIZE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (r == 0 || r == AV_ER_EXCEED_MAX_ALARM) {
                ++p.framesSent;
            } else {
                ++refused;
            }
        }
        return refused;
    }

    // Stops every channel (in parallel: each stop may wait for a read time-out)
    // and ends the library.
    void close() {
        if (!initialised_) return;
        std::vector<std::thread> stops;
        for (Pair& p : pairs_) {
            stops.emplace_back([&p] {
                if (p.cli >= 0) avClientStop(p.cli);
                if (p.serv >= 0) avServStop(p.serv);
                p.cli = p.serv = -1;
            });
        }
        for (std::thread& t : stops) t.join();
        avDeInitialize();
        initialised_ = false;
    }

    int pairs() const { return cfg_.pairs; }
    int clientIndex(int i) const { return pairs_[static_cast<size_t>(i)].cli; }
    // Video frames accepted by avSendFrameData on pair i.
    uint64_t framesSent(int i) const { return pairs_[static_cast<size_t>(i)].framesSent.load(); }
    // Frames the reader has settled on pair i: every number below this was handed
    // out or reported lost or incomplete; the frames from it on are still on their way.
    uint64_t framesSettled(int i) const { return pairs_[static_cast<size_t>(i)].settled.load(); }
    // Frames reported lost or incomplete on pair i.
    uint64_t framesReported(int i) const { return pairs_[static_cast<size_t>(i)].reported.load(); }
    // Frames handed out with other than the bytes sent, and frames settled out of
    // their turn (a number skipped without a report, or settled twice), on pair i.
    uint64_t framesWrong(int i) const { return pairs_[static_cast<size_t>(i)].wrong.load(); }
    uint64_t framesOutOfTurn(int i) const { return pairs_[static_cast<size_t>(i)].outOfTurn.load(); }
    uint64_t framesDelivered(int i) const { return pairs_[static_cast<size_t>(i)].frames.load(); }
    uint64_t audioDelivered(int i) const { return pairs_[static_cast<size_t>(i)].audio.load(); }
    uint64_t sendFailures() const { return sendFailures_.load(); }
    uint64_t bytesSent() const { return bytesSent_.load(); }
    uint64_t bytesDelivered() const {
        uint64_t n = 0;
        for (const Pair& p : pairs_) n += p.bytes.load();
        return n;
    }

private:
    struct Pair {
        int serverSid = -1;
        int clientSid = -1;
        int serv = -1;
        int cli = -1;
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> audio{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> framesSent{0};
        std::atomic<uint32_t> settled{0};
        std::atomic<uint64_t> reported{0};
        std::atomic<uint64_t> wrong{0};
        std::atomic<uint64_t> outOfTurn{0};
    };
    using Clock = std::chrono::steady_clock;

    // One thread keeps every pair's video and audio on schedule.
    void pace() {
        const std::vector<char> frame(static_cast<size_t>(cfg_.frameBytes), 'v');
        const std::vector<char> audio(static_cast<size_t>(cfg_.audioBytes), 'a');
        const auto videoEvery = std::chrono::nanoseconds(1000000000LL / std::max(cfg_.fps, 1));
        const auto audioEvery = std::chrono::nanoseconds(1000000000LL / std::max(cfg_.audioFps, 1));
        auto nextVideo = Clock::now();
        auto nextAudio = nextVideo;
        while (!stopPacing_.load()) {
            const auto now = Clock::now();
            if (cfg_.fps > 0 && now >= nextVideo) {
                nextVideo += videoEvery;
                for (Pair& p : pairs_) {
                    const int r = avSendFrameData(p.serv, frame.data(), cfg_.frameBytes, nullptr, 0);
                    const bool sent = r == 0 || r == AV_ER_EXCEED_MAX_ALARM;
                    if (sent) ++p.framesSent;
                    count(sent, cfg_.frameBytes);
                }
            }
            if (cfg_.audioFps > 0 && now >= nextAudio) {
                nextAudio += audioEvery;
                for (const Pair& p : pairs_) {
                    const int r = avSendAudioData(p.serv, audio.data(), cfg_.audioBytes, nullptr, 0);
                    count(r == 0, cfg_.audioBytes);
                }
            }
            std::this_thread::sleep_until(std::min(nextVideo, nextAudio));
        }
    }

    void count(bool sent, int bytes) {
        if (sent) {
            bytesSent_ += static_cast<uint64_t>(bytes);
        } else {
            ++sendFailures_;
        }
    }

    // Takes frames with recv until none is waiting, counting each and its bytes.
    // Frames reported lost or incomplete are passed over.
    template <class Recv>
    static void drain(Recv recv, std::atomic<uint64_t>& count, std::atomic<uint64_t>& bytes) {
        for (;;) {
            const int r = recv();
            if (r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME) continue;
            if (r < 0) return;
            ++count;
            bytes += static_cast<uint64_t>(r);
        }
    }

    // Takes video frames until none is waiting, settling each frame number in turn:
    // handed out (whole, or counted wrong) or reported lost or incomplete.
    void takeVideo(Pair& p, std::vector<char>& frame) const {
        const int cap = static_cast<int>(frame.size());
        for (;;) {
            uint32_t f = 0;
            const int r = avRecvFrameData(p.cli, frame.data(), cap, nullptr, 0, &f);
            const uint32_t next = p.settled.load(std::memory_order_relaxed);
            if (r == AV_ER_FRAME_LOST) {
                // Every number from the next one up to f was passed over.
                if (static_cast<int32_t>(f - next) <= 0) ++p.outOfTurn;
                p.reported += f - next;
                p.settled.store(f, std::memory_order_relaxed);
                continue;
            }
            if (r < 0 && r != AV_ER_INCOMPLETE_FRAME) return;
            if (f != next) ++p.outOfTurn;
            p.settled.store(f + 1, std::memory_order_relaxed);
            if (r == AV_ER_INCOMPLETE_FRAME) {
                ++p.reported;
                continue;
            }
            // The size and both ends only: the benchmark's CPU figures must not pay
            // for a scan of every byte.
            if (r != cfg_.frameBytes || frame[0] != 'v' || frame[static_cast<size_t>(r) - 1] != 'v') {
                ++p.wrong;
            }
            ++p.frames;
            p.bytes += static_cast<uint64_t>(r);
        }
    }

    // One thread takes whatever has arrived on every viewer, then naps briefly.
    void read() {
        std::vector<char> frame(static_cast<size_t>(cfg_.frameBytes) + 1024);
        std::vector<char> audio(1280);
        const int audioCap = static_cast<int>(audio.size());
        while (!stop_.load()) {
            for (Pair& p : pairs_) {
                uint32_t frmNo = 0;
                takeVideo(p, frame);
                drain([&] { return avRecvAudioData(p.cli, audio.data(), audioCap, nullptr, 0, &frmNo); },
                      p.audio, p.bytes);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const LoadConfig cfg_;
    std::vector<Pair> pairs_;
    bool initialised_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopPacing_{false};
    std::atomic<uint64_t> sendFailures_{0};
    std::atomic<uint64_t> bytesSent_{0};
    std::thread pacer_;
    std::thread reader_;
};

}  // namespace vidlane::load
