// A viewer's send thread: it takes the packets queued for its viewer and sends
// them on the viewer's channel, then the end of the stream.
#include <cstdio>
#include <cstring>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_stats.h"
#include "wire/camera_hub.hpp"
#include "wire/control_messages.hpp"
#include "wire/util.hpp"

namespace vidtools {

namespace {
// Upper bound of one wait for packets, so that a stop is seen in time.
constexpr int kIdleWaitMs = 100;
// How long the end of the stream waits for the send queue to empty.
constexpr int kDrainWaitMs = 10000;

// On a feed's own channel these say as surely that the viewer is gone: the
// channel was stopped and its index freed (AV_ER_INVALID_ARG), its login undone
// (AV_ER_NOT_LOGGED_IN), or the server side stopped (AV_ER_NO_SERVER_STARTED).
bool viewerGone(int code) {
    return code == AV_ER_INVALID_ARG || code == AV_ER_NOT_LOGGED_IN ||
           code == AV_ER_NO_SERVER_STARTED;
}
// Results after which a feed sends nothing more on its channel.
bool endsFeed(int code) {
    return vidlane_ends_channel(code) != 0 || viewerGone(code);
}
// One of the library's own codes, not one the transport handed on.
bool isLibraryCode(int code) {
    return std::strncmp(vidlane_result_name(code), "AV_ER_", 6) == 0;
}
}  // namespace

// Audio-only streams have no key frame to carry the description, and a viewer
// may write audio before its first key frame: it comes first.
int ViewerFeed::sendDesc() {
    if (!desc_) desc_ = hub_.desc();
    const std::vector<uint8_t> d = desc_ ? encodeStreamDesc(*desc_) : std::vector<uint8_t>{};
    if (d.empty() || d.size() > 1020) return 0;
    const int rc = avSendIOCtrl(idx_, kCtrlStreamDesc, reinterpret_cast<const char*>(d.data()),
                                static_cast<int>(d.size()));
    return rc != 0 && endsFeed(rc) ? rc : 0;
}

// The send thread: sends what is queued in order until the feed is stopped, the
// channel closes or the end has gone out; its result is what wait() returns.
void ViewerFeed::sendLoop() {
    bool described = desc_ != nullptr;
    int result = described ? sendDesc() : 0;
    while (result == 0) {
        HubPacketPtr p;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [&] {
                return stop_.load() || closed_.load() != 0 || ended_ || !queue_.empty();
            });
            if (stop_.load()) {
                result = 1;
                break;
            }
            if (const int c = closed_.load(); c != 0) {
                result = c;
                break;
            }
            if (queue_.empty()) {
                if (!ended_) continue;
                lock.unlock();
                result = finish();
                break;
            }
            p = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= p->bytes();
        }
        // A fed hub may learn its stream only after this viewer's first packets:
        // the description goes out with the first packet after it is known.
        if (!described) {
            if ((result = sendDesc()) != 0) break;
            described = desc_ != nullptr;
        }
        result = p->m.kind == MediaPacket::Kind::Video ? sendVideo(*p) : sendAudio(*p);
    }
    result_.store(result);
    finished_.store(true);
}

// Tells the viewer that a frame of bytes comes; non-zero only when the channel
// is over.
int ViewerFeed::announceSize(uint32_t bytes, int64_t nowUs) {
    uint8_t msg[4];
    putLe32(msg, bytes);
    const int rc =
        avSendIOCtrl(idx_, kCtrlFrameSize, reinterpret_cast<const char*>(msg), sizeof msg);
    if (rc == 0) {
        announced_ = bytes;
        announcedUs_ = nowUs;
        counters_.sizeHints.fetch_add(1);
        return 0;
    }
    return endsFeed(rc) ? rc : 0;
}

// Sends one video frame, or skips it while a key frame is awaited; a full send
// queue is retried for a while. Non-zero when the feed must end.
int ViewerFeed::sendVideo(const HubPacket& p) {
    if (!p.m.key) askDeferredKey();
    if (waitKey_.load() && !p.m.key) {
        counters_.skippedForKey.fetch_add(1);
        return 0;
    }
    if (const uint64_t rate = hub_.sendRate(); rate != rateSet_) {
        if (avServSetSendRate(idx_, rate, kSendBurstBytes) == 0) rateSet_ = rate;
    }
    VideoInfo info;
    info.codec = desc_ ? desc_->video : VideoCodec::None;
    info.key = p.m.key;
    info.dataSize = static_cast<uint32_t>(p.m.data.size());
    info.crc = p.crc;
    info.ptsUs = p.m.ptsUs;
    info.dtsUs = p.m.dtsUs;
    if (p.m.key && p.desc) info.desc = *p.desc;
    info.sentUs = wallUs();
    std::vector<uint8_t> block = encodeVideoInfo(info);
    const auto joined = static_cast<uint32_t>(p.m.data.size() + block.size());
    // The viewer's receive limit would cut a frame larger than it: say it first.
    if (joined >= opt_.sizeHintFromBytes) {
        const int64_t now = hub_.nowUs();
        if (joined > announced_ || now - announcedUs_ >= kAnnounceAgainUs) {
            if (const int rc = announceSize(joined, now); rc != 0) return rc;
        }
    }
    const int64_t giveUp = steadyUs() + int64_t{opt_.queueRetryMs} * 1000;
    for (;;) {
        const int rc = avSendFrameData(idx_, reinterpret_cast<const char*>(p.m.data.data()),
                                       static_cast<int>(p.m.data.size()), block.data(),
                                       static_cast<int>(block.size()));
        if (rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM) {
            const uint32_t frmNo = nextFrmNo_.fetch_add(1);
            if (p.m.key) {
                waitKey_.store(false);
                lastKeyFrmNo_.store(frmNo);
                sentKey_.store(true);
            }
            counters_.videoFrames.fetch_add(1);
            counters_.videoBytes.fetch_add(p.m.data.size());
            if (opt_.onSent) opt_.onSent(p.m);
            return 0;
        }
        if (rc == AV_ER_EXCEED_MAX_SIZE && steadyUs() < giveUp && !stop_.load() &&
            closed_.load() == 0) {
            counters_.queueFullRetries.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            info.sentUs = wallUs();
            block = encodeVideoInfo(info);
            continue;
        }
        // A frame refused for want of memory has used up its number.
        if (rc == AV_ER_MEM_INSUFF) nextFrmNo_.fetch_add(1);
        if (rc == AV_ER_EXCEED_MAX_SIZE || rc == AV_ER_MEM_INSUFF) {
            // The viewer never learns of a frame that got no number, so the frames
            // that depend on it must not follow it.
            counters_.droppedQueueFull.fetch_add(1);
            waitKey_.store(true);
            askForKey();
            return 0;
        }
        if (endsFeed(rc)) return rc;
        std::fprintf(stderr, "camera: avSendFrameData: %s\n", resultText(rc).c_str());
        return rc;
    }
}

// Sends one audio frame; one that does not fit a packet or is refused is dropped.
// Non-zero when the feed must end.
int ViewerFeed::sendAudio(const HubPacket& p) {
    if (p.m.data.size() > kAudioDataMax) {
        counters_.audioDropped.fetch_add(1);
        return 0;
    }
    AudioInfo info;
    info.codec = desc_ ? desc_->audio : AudioCodec::None;
    info.dataSize = static_cast<uint16_t>(p.m.data.size());
    info.crc = p.crc;
    info.ptsUs = p.m.ptsUs;
    info.sentUs = wallUs();
    uint8_t block[kAudioInfoSize];
    encodeAudioInfo(info, block);
    const int rc = avSendAudioData(idx_, reinterpret_cast<const char*>(p.m.data.data()),
                                   static_cast<int>(p.m.data.size()), block, sizeof block);
    if (rc == 0) {
        counters_.audioFrames.fetch_add(1);
        if (opt_.onSent) opt_.onSent(p.m);
        return 0;
    }
    // The write that found the channel over hands on the transport's code; the
    // feed's result names every such end as the library's close.
    if (vidlane_ends_channel(rc) && !isLibraryCode(rc)) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (endsFeed(rc)) return rc;
    counters_.audioDropped.fetch_add(1);
    return 0;
}

// Waits until the send queue is empty, tells the viewer how many frames it was
// sent, and gives it time to take them and leave.
int ViewerFeed::finish() {
    AVChannelStats s{};
    const int64_t drainEnd = steadyUs() + int64_t{kDrainWaitMs} * 1000;
    for (;;) {
        s.size = sizeof s;
        if (avGetChannelStats(idx_, &s) != 0 || s.sendQueueBytes == 0) break;
        if (stop_.load() || closed_.load() != 0 || steadyUs() > drainEnd) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t msg[8];
    putLe32(msg, static_cast<uint32_t>(counters_.videoFrames.load()));
    putLe32(msg + 4, static_cast<uint32_t>(counters_.audioFrames.load()));
    const int rc =
        avSendIOCtrl(idx_, kCtrlEndOfStream, reinterpret_cast<const char*>(msg), sizeof msg);
    if (rc != 0) return stop_.load() ? 1 : rc;
    endSent_.store(true);
    const int64_t lingerEnd = steadyUs() + int64_t{opt_.lingerMs} * 1000;
    while (closed_.load() == 0 && !stop_.load() && steadyUs() < lingerEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

}  // namespace vidtools
