#include "wire/camera_hub.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_stats.h"
#include "wire/control_messages.hpp"
#include "wire/util.hpp"

namespace vidtools {

uint64_t sendRateFor(uint64_t bitsPerSecond) {
    if (bitsPerSecond == 0) return kSendRateUnknown;
    const double wire = static_cast<double>(bitsPerSecond) / 8 * 1.5 * 1048 / 1024;
    return std::max(kSendRateMin, static_cast<uint64_t>(wire));
}

namespace {
constexpr int kControlPollMs = 200;
constexpr uint32_t kServerTag = 0x56494443u;
constexpr int kDrainWaitMs = 10000;
constexpr int kIdleWaitMs = 100;
constexpr int64_t kDefaultFrameStepUs = 40000;
constexpr int64_t kKeyAskAgainUs = 1000000;
constexpr int64_t kBusyAckWaitUs = 2000000;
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
size_t packetBytes(const HubPacketPtr& p) {
    return p->m.data.size();
}
}  // namespace

ViewerFeed::ViewerFeed(int avIndex, CameraHub& hub, std::shared_ptr<const StreamDesc> desc,
                       const FeedOptions& opt)
    : idx_(avIndex), hub_(hub), desc_(std::move(desc)), startUs_(steadyUs()), opt_(opt) {
    sender_ = std::thread([this] { sendLoop(); });
    control_ = std::thread([this] { controlLoop(); });
}

ViewerFeed::~ViewerFeed() {
    stop();
    wait();
}

double ViewerFeed::seconds() const {
    return static_cast<double>(steadyUs() - startUs_) / 1e6;
}

void ViewerFeed::push(const HubPacketPtr& p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || finished_.load()) return;
    if (queuedBytes_ + packetBytes(p) > opt_.backlogBytes) {
        // Too far behind: what waits can no longer be shown in time, and without its
        // predecessors no video frame after them decodes until the next key frame.
        std::deque<HubPacketPtr> kept;
        size_t keptBytes = 0;
        for (HubPacketPtr& q : queue_) {
            if (q->m.kind == MediaPacket::Kind::Video) {
                counters_.droppedQueueFull.fetch_add(1);
            } else {
                keptBytes += packetBytes(q);
                kept.push_back(std::move(q));
            }
        }
        while (!kept.empty() && keptBytes + packetBytes(p) > opt_.backlogBytes) {
            keptBytes -= packetBytes(kept.front());
            kept.pop_front();
            counters_.audioDropped.fetch_add(1);
        }
        queue_.swap(kept);
        queuedBytes_ = keptBytes;
        waitKey_.store(true);
    }
    queuedBytes_ += packetBytes(p);
    queue_.push_back(p);
    cv_.notify_one();
}

void ViewerFeed::endOfMedia() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_one();
}

void ViewerFeed::stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
    cv_.notify_one();
    if (!released_) avSendIOCtrlExit(idx_);
}

void ViewerFeed::release() {
    wait();
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
}

int ViewerFeed::wait() {
    if (sender_.joinable()) sender_.join();
    if (control_.joinable()) control_.join();
    return result_.load();
}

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
            queuedBytes_ -= packetBytes(p);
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

// A request names the frame the viewer lost (a viewer that names none is served
// as if it had lost the latest). When a key frame after it has gone out already,
// the request is served: the viewer picks up from there.
void ViewerFeed::onKeyRequest(std::optional<uint32_t> lostFrmNo) {
    if (lostFrmNo) {
        bool served =
            sentKey_.load() && static_cast<int32_t>(lastKeyFrmNo_.load() - *lostFrmNo) > 0;
        if (!served) {
            // One waiting here gets a number after every frame the viewer has seen.
            std::lock_guard<std::mutex> lock(mu_);
            served = std::any_of(queue_.begin(), queue_.end(), [](const HubPacketPtr& q) {
                return q->m.kind == MediaPacket::Kind::Video && q->m.key;
            });
        }
        if (served) {
            counters_.keyRequestsServed.fetch_add(1);
            return;
        }
    }
    // A file has no key frame to make: the one it had is the nearest.
    if (hub_.resumeAtLatestKey(*this)) {
        counters_.keyReplays.fetch_add(1);
        return;
    }
    // Frames before the next key frame are of no use to this viewer.
    waitKey_.store(true);
    askForKey();
}

// Every key frame the encoder makes goes to every viewer: one viewer may force
// one a kForcedKeyIntervalUs, whatever it asks. A request that shares one asked
// for already costs nothing and is not held against it.
void ViewerFeed::askForKey() {
    std::lock_guard<std::mutex> lock(keyMu_);
    const int64_t now = hub_.nowUs();
    if (forcedKey_ && now - lastForcedUs_ < kForcedKeyIntervalUs) {
        keyDeferred_.store(true);
        counters_.keyRequestsLimited.fetch_add(1);
        hub_.noteKeyRequestLimited();
        return;
    }
    keyDeferred_.store(false);
    if (hub_.requestKeyFrame()) {
        forcedKey_ = true;
        lastForcedUs_ = now;
    }
}

// A viewer held back still needs its key frame once its time is up, unless one
// has gone out to it meanwhile.
void ViewerFeed::askDeferredKey() {
    if (!keyDeferred_.load()) return;
    std::lock_guard<std::mutex> lock(keyMu_);
    if (!keyDeferred_.load()) return;
    if (!waitKey_.load()) {
        keyDeferred_.store(false);
        return;
    }
    const int64_t now = hub_.nowUs();
    if (now - lastForcedUs_ < kForcedKeyIntervalUs) return;
    keyDeferred_.store(false);
    if (hub_.requestKeyFrame()) lastForcedUs_ = now;
}

bool ViewerFeed::replayGroup(const std::vector<HubPacketPtr>& gop) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || finished_.load() || gop.empty() || !gop.front()->m.key) return false;
    // What waits here is the end of the group, in order; the video before it was
    // sent (or skipped) and goes ahead of it again.
    std::unordered_set<const HubPacket*> waiting;
    for (const HubPacketPtr& q : queue_) waiting.insert(q.get());
    std::vector<HubPacketPtr> again;
    size_t bytes = 0;
    for (const HubPacketPtr& p : gop) {
        if (p->m.kind != MediaPacket::Kind::Video || waiting.count(p.get()) != 0) continue;
        again.push_back(p);
        bytes += packetBytes(p);
    }
    if (again.empty() || queuedBytes_ + bytes > opt_.backlogBytes) return false;
    queue_.insert(queue_.begin(), again.begin(), again.end());
    queuedBytes_ += bytes;
    waitKey_.store(true);
    cv_.notify_one();
    return true;
}

void ViewerFeed::controlLoop() {
    char buf[1024];
    while (!finished_.load()) {
        uint32_t type = 0;
        const int rc = avRecvIOCtrl(idx_, &type, buf, sizeof buf, kControlPollMs);
        if (rc >= 0) {
            if (type == kCtrlKeyFrameRequest) {
                counters_.keyRequests.fetch_add(1);
                onKeyRequest(rc >= 4 ? std::optional<uint32_t>(le32(buf)) : std::nullopt);
            }
        } else if (rc != AV_ER_WAIT_TIMEOUT && rc != AV_ER_NO_DATA_YET &&
                   rc != AV_ER_BUFPARA_MAXSIZE_INSUFF && rc != AV_ER_IOCTRL_ABORTED) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                closed_.store(rc);
                cv_.notify_one();
            }
            avSendIOCtrlExit(idx_);
            return;
        }
    }
}

CameraHub::CameraHub(SourceFactory open, HubOptions opt) : open_(std::move(open)), opt_(opt) {}

CameraHub::CameraHub(HubOptions opt, std::function<void()> keyWanted)
    : keyWanted_(std::move(keyWanted)), opt_(opt) {}

CameraHub::~CameraHub() = default;

bool CameraHub::open(std::string& err) {
    src_ = open_(err);
    if (!src_) return false;
    setDesc(std::make_shared<const StreamDesc>(src_->desc()));
    return true;
}

std::shared_ptr<const StreamDesc> CameraHub::desc() const {
    std::lock_guard<std::mutex> lock(descMu_);
    return desc_;
}

void CameraHub::setDesc(std::shared_ptr<const StreamDesc> desc) {
    std::lock_guard<std::mutex> lock(descMu_);
    desc_ = std::move(desc);
}

int64_t CameraHub::nowUs() const {
    return opt_.clockUs ? opt_.clockUs() : steadyUs();
}

void CameraHub::askKey() {
    keyAskedUs_.store(nowUs());
    counters_.keyForced.fetch_add(1);
    if (src_) {
        src_->requestKeyFrame();
    } else if (keyWanted_) {
        keyWanted_();
    }
}

void CameraHub::push(MediaPacket m) {
    // An encoder may pass a request by; one that went unanswered is made again.
    if (opt_.live && m.kind == MediaPacket::Kind::Video && !m.key && keyPending_.load() &&
        nowUs() - keyAskedUs_.load() > kKeyAskAgainUs) {
        askKey();
    }
    deliver(std::move(m));
}

void CameraHub::end(bool complete) {
    std::vector<std::shared_ptr<ViewerFeed>> feeds;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        for (const auto& w : feeds_) {
            if (auto f = w.lock()) feeds.push_back(std::move(f));
        }
    }
    for (const auto& f : feeds) {
        if (complete) {
            f->endOfMedia();
        } else {
            f->stop();
        }
    }
}

bool CameraHub::waitFeeds(int timeoutMs, const std::atomic<bool>& stop, bool endSentIsEnough) {
    const int64_t until = steadyUs() + int64_t{timeoutMs} * 1000;
    for (;;) {
        bool all = true;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (const auto& w : feeds_) {
                auto f = w.lock();
                if (f && !f->done() && !(endSentIsEnough && f->endSent())) all = false;
            }
        }
        if (all) return true;
        if (stop.load() || steadyUs() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool CameraHub::waitEndsSent(int timeoutMs, const std::atomic<bool>& stop) {
    return waitFeeds(timeoutMs, stop, true);
}

bool CameraHub::waitFeedsOver(int timeoutMs, const std::atomic<bool>& stop) {
    return waitFeeds(timeoutMs, stop, false);
}

bool CameraHub::ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
}

size_t CameraHub::viewers() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& w : feeds_) {
        if (auto f = w.lock(); f && !f->done()) ++n;
    }
    return n;
}

uint64_t CameraHub::unsendable() const {
    return unsendablePrev_ + (src_ ? src_->unsendable() : 0);
}

std::shared_ptr<ViewerFeed> CameraHub::attach(int avIndex) {
    std::shared_ptr<ViewerFeed> feed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::erase_if(feeds_, [](const std::weak_ptr<ViewerFeed>& w) {
            auto f = w.lock();
            return !f || f->done();
        });
        if (ended_) return nullptr;
        if (feeds_.size() >= opt_.maxViewers) {
            counters_.refused.fetch_add(1);
            return nullptr;
        }
        feed = std::make_shared<ViewerFeed>(avIndex, *this, desc(), opt_.feed);
        if (!opt_.live && gopValid_) {
            for (const HubPacketPtr& p : gop_) feed->push(p);
        }
        feeds_.push_back(feed);
        counters_.attached.fetch_add(1);
        cv_.notify_all();
    }
    if (opt_.live && !keyPending_.exchange(true)) askKey();
    return feed;
}

bool CameraHub::requestKeyFrame() {
    counters_.keyRequests.fetch_add(1);
    if (!opt_.live) return false;
    if (keyPending_.exchange(true)) return false;
    askKey();
    return true;
}

bool CameraHub::resumeAtLatestKey(ViewerFeed& feed) {
    if (opt_.live) return false;
    // Held while the feed takes the group, so that no packet is handed out between.
    std::lock_guard<std::mutex> lock(mu_);
    return gopValid_ && feed.replayGroup(gop_);
}

void CameraHub::fanOut(const HubPacketPtr& p) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool video = p->m.kind == MediaPacket::Kind::Video;
    if (video && p->m.key) {
        gop_.clear();
        gopBytes_ = 0;
        gopValid_ = true;
    }
    if (gopValid_) {
        if (gopBytes_ + packetBytes(p) > opt_.gopCacheBytes) {
            gop_.clear();
            gopBytes_ = 0;
            gopValid_ = false;
        } else {
            gop_.push_back(p);
            gopBytes_ += packetBytes(p);
        }
    }
    for (const auto& w : feeds_) {
        if (auto f = w.lock()) f->push(p);
    }
    // Only now: a request seen while the key frame was being handed out shares it.
    if (video && p->m.key) keyPending_.store(false);
}

void CameraHub::deliver(MediaPacket&& m) {
    auto p = std::make_shared<HubPacket>();
    p->m = std::move(m);
    p->crc = crc32(p->m.data.data(), p->m.data.size());
    if (p->m.kind == MediaPacket::Kind::Video) {
        counters_.videoFrames.fetch_add(1);
        if (p->m.key) p->desc = desc();
    } else {
        counters_.audioFrames.fetch_add(1);
    }
    fanOut(p);
}

bool CameraHub::nextPacket(MediaPacket& m, std::string& err) {
    for (;;) {
        if (src_->next(m)) break;
        if (!opt_.loop) return false;
        unsendablePrev_ += src_->unsendable();
        std::unique_ptr<MediaSource> again = open_(err);
        if (!again) return false;
        src_ = std::move(again);
        counters_.loops.fetch_add(1);
        dueShiftUs_ = lastDueUs_ + (frameStepUs_ > 0 ? frameStepUs_ : kDefaultFrameStepUs);
        newPass_ = true;
    }
    if (newPass_) {
        // The next pass continues the timeline one frame after the last one.
        const int64_t step = frameStepUs_ > 0 ? frameStepUs_ : kDefaultFrameStepUs;
        loopShiftUs_ = passMaxUs_ + step - std::min(m.ptsUs, m.dtsUs);
        newPass_ = false;
    }
    m.ptsUs += loopShiftUs_;
    m.dtsUs += loopShiftUs_;
    m.dueUs += dueShiftUs_;
    passMaxUs_ = std::max({passMaxUs_, m.ptsUs, m.dtsUs});
    lastDueUs_ = m.dueUs;
    return true;
}

int CameraHub::run(const std::atomic<bool>& stop) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop.load() && feeds_.size() < opt_.startAfter) {
            cv_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs));
        }
    }
    int result = 0;
    const int64_t start = steadyUs();
    int64_t lastVideoDts = INT64_MIN;
    MediaPacket m;
    std::string err;
    for (;;) {
        if (stop.load()) {
            result = 1;
            break;
        }
        if (!nextPacket(m, err)) {
            if (!err.empty()) {
                std::fprintf(stderr, "camera: %s\n", err.c_str());
                result = 2;
            }
            break;
        }
        if (!sleepUntil(start + m.dueUs, stop)) continue;
        if (m.kind == MediaPacket::Kind::Video) {
            if (lastVideoDts != INT64_MIN && m.dtsUs > lastVideoDts) {
                frameStepUs_ = m.dtsUs - lastVideoDts;
            }
            lastVideoDts = m.dtsUs;
        }
        deliver(std::move(m));
        m = MediaPacket{};
    }
    end(result == 0);
    return result;
}

int startViewerChannel(int sid, const std::string& account, const std::string& password,
                       uint32_t timeoutSec, const std::atomic<bool>& quit) {
    std::atomic<bool> started{false};
    std::thread watcher([&] {
        while (!started.load()) {
            if (quit.load()) {
                avServExit(sid, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int idx = avServStart(sid, account.c_str(), password.c_str(), timeoutSec, kServerTag, 0);
    started.store(true);
    watcher.join();
    return idx;
}

void refuseBusy(int avIndex, size_t maxViewers) {
    uint8_t msg[4];
    putLe32(msg, static_cast<uint32_t>(maxViewers));
    std::atomic<bool> sent{false};
    std::thread watchdog([&] {
        const int64_t end = steadyUs() + kBusyAckWaitUs;
        while (!sent.load() && steadyUs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!sent.load()) avSendIOCtrlExit(avIndex);
    });
    avSendIOCtrl(avIndex, kCtrlBusy, reinterpret_cast<const char*>(msg), sizeof msg);
    sent.store(true);
    watchdog.join();
}

}  // namespace vidtools
