#include "common/viewer.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

#include "common/control_sender.hpp"
#include "common/mkv_writer.hpp"
#include "common/progress.hpp"
#include "common/util.hpp"
#include "vidlane/vidlane.h"

namespace vidtools {

namespace {

constexpr size_t kFrameBufStart = 1 << 20;
constexpr size_t kFrameBufMax = 64u << 20;
constexpr size_t kPendingAudioMax = 500;
constexpr int64_t kPendingAudioWindowUs = 1000000;
constexpr size_t kLatencySamplesMax = 1 << 20;
constexpr int kIdleSleepMs = 2;
constexpr int kAudioPerPass = 16;

uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

struct PendingAudio {
    std::vector<uint8_t> data;
    int64_t ptsUs;
};

class Receiver {
public:
    Receiver(int idx, const ViewerOptions& opt, const std::atomic<bool>& stop)
        : idx_(idx), opt_(opt), stop_(stop), control_(idx), frame_(kFrameBufStart),
          info_(kVideoInfoMax) {}

    ViewerReport run() {
        const int64_t start = steadyUs();
        Progress progress(opt_.progress);
        size_t nextSlowDown = 0;
        size_t nextKeyRequest = 0;
        int64_t lastProgressUs = start;
        while (!stop_.load() && !failed_) {
            const int64_t now = steadyUs();
            const double elapsed = static_cast<double>(now - start) / 1e6;
            if (opt_.durationSec > 0 && elapsed >= opt_.durationSec) break;
            while (nextSlowDown < opt_.slowDowns.size() && elapsed >= opt_.slowDowns[nextSlowDown].first) {
                const uint16_t ms = opt_.slowDowns[nextSlowDown++].second;
                control_.send(IOTYPE_INNER_SND_DATA_DELAY,
                              {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8)});
                ++r_.slowDownsSent;
            }
            while (nextKeyRequest < opt_.keyRequestsAt.size() && elapsed >= opt_.keyRequestsAt[nextKeyRequest]) {
                ++nextKeyRequest;
                if (control_.requestKeyFrame()) ++r_.keyRequests;
            }
            bool progressed = pollVideo();
            if (r_.closedCode != 0) break;
            progressed |= pollAudio();
            progressed |= pollControl();
            if (r_.closedCode != 0) break;
            if (progressed) lastProgressUs = now;
            if (r_.endSeen && (streamDone() || now - lastProgressUs > int64_t{opt_.endWaitMs} * 1000)) {
                break;
            }
            if (progress.due(now)) progress.print(snapshot(elapsed));
            if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
        }
        r_.elapsedSec = static_cast<double>(steadyUs() - start) / 1e6;
        if (r_.endSeen && nextVideo_ < r_.endVideo) r_.missingAtEnd = r_.endVideo - nextVideo_;
        control_.stop();
        r_.stats.size = sizeof r_.stats;
        avGetChannelStats(idx_, &r_.stats);
        progress.finish(snapshot(r_.elapsedSec));
        std::string err;
        if (!writer_.close(err)) fail(err);
        latencySummary();
        return r_;
    }

private:
    bool streamDone() const { return nextVideo_ >= r_.endVideo && nextAudio_ >= r_.endAudio; }

    void fail(const std::string& msg) {
        std::fprintf(stderr, "\nviewer: %s\n", msg.c_str());
        r_.writeFailed = true;
        failed_ = true;
    }

    void lossSeen() {
        waitingKey_ = true;
        if (control_.requestKeyFrame()) ++r_.keyRequests;
    }

    bool pollVideo() {
        int actual = 0;
        uint32_t expected = 0, infoSize = 0, frmNo = 0;
        const int rc = avRecvFrameData2(idx_, reinterpret_cast<char*>(frame_.data()),
                                        static_cast<int>(frame_.size()), &actual, &expected,
                                        reinterpret_cast<char*>(info_.data()),
                                        static_cast<uint32_t>(info_.size()), &infoSize, &frmNo);
        if (rc >= 0) {
            nextVideo_ = frmNo + 1;
            ++r_.framesDelivered;
            onFrame(static_cast<size_t>(rc), expected, infoSize);
            return true;
        }
        switch (rc) {
            case AV_ER_NO_DATA_YET:
                return false;
            case AV_ER_FRAME_LOST:
                nextVideo_ = frmNo + 1;
                ++r_.lost;
                lossSeen();
                return true;
            case AV_ER_INCOMPLETE_FRAME:
                nextVideo_ = frmNo + 1;
                ++r_.incomplete;
                lossSeen();
                return true;
            case AV_ER_BUFPARA_MAXSIZE_INSUFF:
                if (frame_.size() >= kFrameBufMax) {
                    fail("a video frame is larger than 64 MiB");
                    return false;
                }
                frame_.resize(frame_.size() * 2);
                return true;
            default:
                r_.closedCode = rc;
                return false;
        }
    }

    // A whole frame: data, then our block in info_. Anything that does not add up
    // is counted and never written.
    void onFrame(size_t size, uint32_t expected, uint32_t infoSize) {
        VideoInfo info;
        if (!decodeVideoInfo(info_.data(), infoSize, info) || size != expected ||
            info.dataSize != size || crc32(frame_.data(), size) != info.crc) {
            ++r_.corrupt;
            lossSeen();
            return;
        }
        r_.videoBytes += size;
        if (info.sentUs > 0 && latency_.size() < kLatencySamplesMax) {
            latency_.push_back(wallUs() - info.sentUs);
            windowLatency_ += wallUs() - info.sentUs;
            ++windowLatencyN_;
        }
        if (waitingKey_ && !info.key) {
            ++r_.skippedUntilKey;
            // Joined in the middle of a group: ask for a key frame once.
            if (r_.framesWritten == 0 && !startKeyAsked_) {
                startKeyAsked_ = true;
                if (control_.requestKeyFrame()) ++r_.keyRequests;
            }
            return;
        }
        if (!writer_.isOpen()) {
            if (!info.desc) {
                ++r_.skippedUntilKey;
                return;
            }
            std::string err;
            if (!writer_.open(opt_.output, *info.desc, err)) return fail(err);
            flushPendingAudio(info.ptsUs);
        }
        waitingKey_ = false;
        std::string err;
        if (!writer_.writeVideo(frame_.data(), size, info.ptsUs, info.dtsUs, info.key, err)) {
            return fail(err);
        }
        ++r_.framesWritten;
        if (opt_.onWritten) opt_.onWritten(MediaPacket::Kind::Video, frame_.data(), size);
    }

    bool pollAudio() {
        bool progressed = false;
        for (int i = 0; i < kAudioPerPass; ++i) {
            const int waiting = avCheckAudioBuf(idx_);
            if (waiting <= 0 || (waiting <= opt_.audioDepth && !r_.endSeen)) break;
            uint8_t data[kAudioPacketMax];
            uint8_t block[kAudioInfoSize];
            uint32_t frmNo = 0;
            const int rc = avRecvAudioData(idx_, reinterpret_cast<char*>(data), sizeof data,
                                           reinterpret_cast<char*>(block), sizeof block, &frmNo);
            if (rc == AV_ER_NO_DATA_YET) break;
            progressed = true;
            if (rc == AV_ER_FRAME_LOST) {
                nextAudio_ = frmNo + 1;
                ++r_.audioLost;
                continue;
            }
            if (rc < 0) {
                if (isClosing(rc)) {
                    r_.closedCode = rc;
                    break;
                }
                nextAudio_ = frmNo + 1;
                ++r_.audioCorrupt;
                continue;
            }
            nextAudio_ = frmNo + 1;
            ++r_.audioDelivered;
            onAudio(data, static_cast<size_t>(rc), block);
        }
        return progressed;
    }

    static bool isClosing(int rc) {
        return rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == AV_ER_REMOTE_TIMEOUT ||
               rc == AV_ER_SESSION_INVALID || rc == AV_ER_INVALID_ARG;
    }

    void onAudio(const uint8_t* data, size_t size, const uint8_t* block) {
        AudioInfo info;
        if (!decodeAudioInfo(block, kAudioInfoSize, info) || info.dataSize != size ||
            crc32(data, size) != info.crc) {
            ++r_.audioCorrupt;
            return;
        }
        r_.audioBytes += size;
        if (!writer_.isOpen()) {
            // Kept until the first key frame opens the file.
            if (pending_.size() >= kPendingAudioMax) pending_.pop_front();
            pending_.push_back({std::vector<uint8_t>(data, data + size), info.ptsUs});
            return;
        }
        writeAudio(data, size, info.ptsUs);
    }

    void writeAudio(const uint8_t* data, size_t size, int64_t ptsUs) {
        if (!writer_.hasAudio()) return;
        std::string err;
        if (!writer_.writeAudio(data, size, ptsUs, err)) return fail(err);
        ++r_.audioWritten;
        if (opt_.onWritten) opt_.onWritten(MediaPacket::Kind::Audio, data, size);
    }

    void flushPendingAudio(int64_t videoStartUs) {
        for (const PendingAudio& a : pending_) {
            if (a.ptsUs + kPendingAudioWindowUs >= videoStartUs) writeAudio(a.data.data(), a.data.size(), a.ptsUs);
        }
        pending_.clear();
    }

    bool pollControl() {
        uint32_t type = 0;
        char buf[1024];
        const int rc = avRecvIOCtrl(idx_, &type, buf, sizeof buf, 0);
        if (rc == AV_ER_NO_DATA_YET) return false;
        if (rc < 0) {
            if (isClosing(rc)) r_.closedCode = rc;
            return false;
        }
        if (type == kCtrlEndOfStream && rc >= 8) {
            r_.endSeen = true;
            r_.endVideo = le32(buf);
            r_.endAudio = le32(buf + 4);
        }
        return true;
    }

    ProgressSnapshot snapshot(double elapsed) {
        AVChannelStats s{};
        s.size = sizeof s;
        avGetChannelStats(idx_, &s);
        ProgressSnapshot p;
        p.elapsedSec = elapsed;
        p.frames = r_.framesDelivered;
        p.bytes = r_.videoBytes + r_.audioBytes;
        p.lost = r_.lost;
        p.incomplete = r_.incomplete;
        p.audioFrames = r_.audioDelivered;
        p.audioRecovered = s.audioFramesResent;
        if (windowLatencyN_ > 0) {
            p.latencyMs = static_cast<double>(windowLatency_) / static_cast<double>(windowLatencyN_) / 1000.0;
        }
        windowLatency_ = 0;
        windowLatencyN_ = 0;
        return p;
    }

    void latencySummary() {
        if (latency_.empty()) return;
        std::sort(latency_.begin(), latency_.end());
        auto at = [&](double q) {
            const auto i = static_cast<size_t>(q * static_cast<double>(latency_.size() - 1));
            return static_cast<double>(latency_[i]) / 1000.0;
        };
        r_.latencyP50Ms = at(0.50);
        r_.latencyP99Ms = at(0.99);
        r_.latencyMaxMs = static_cast<double>(latency_.back()) / 1000.0;
    }

    int idx_;
    const ViewerOptions& opt_;
    const std::atomic<bool>& stop_;
    ControlSender control_;
    MkvWriter writer_;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> info_;
    std::deque<PendingAudio> pending_;
    std::vector<int64_t> latency_;
    int64_t windowLatency_ = 0;
    int64_t windowLatencyN_ = 0;
    uint32_t nextVideo_ = 0;
    uint32_t nextAudio_ = 0;
    bool waitingKey_ = true;
    bool startKeyAsked_ = false;
    bool failed_ = false;
    ViewerReport r_;
};

}  // namespace

ViewerReport runViewer(int avIndex, const ViewerOptions& opt, const std::atomic<bool>& stop) {
    Receiver rx(avIndex, opt, stop);
    return rx.run();
}

}  // namespace vidtools
