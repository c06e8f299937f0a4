// The hub's shared state: the viewers attached, the packets handed to each of
// them, the group of pictures kept for a file's viewers and the key-frame policy.
// Its calls come from any thread: the pump, the feeds' threads, a pipeline's.
#include "wire/camera_hub.hpp"

#include <algorithm>

#include "wire/util.hpp"

namespace vidtools {

namespace {
// A live source is asked again for a key frame it has not made in this time.
constexpr int64_t kKeyAskAgainUs = 1000000;
}  // namespace

uint64_t sendRateFor(uint64_t bitsPerSecond) {
    if (bitsPerSecond == 0) return kSendRateUnknown;
    const double wire = static_cast<double>(bitsPerSecond) / 8 * 1.5 * 1048 / 1024;
    return std::max(kSendRateMin, static_cast<uint64_t>(wire));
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

// Asks the source, or whoever feeds the hub, for a key frame, now.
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

// Keeps p in the group under way and hands it to every feed.
void CameraHub::fanOut(const HubPacketPtr& p) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool video = p->m.kind == MediaPacket::Kind::Video;
    if (video && p->m.key) {
        gop_.clear();
        gopBytes_ = 0;
        gopValid_ = true;
    }
    if (gopValid_) {
        if (gopBytes_ + p->bytes() > opt_.gopCacheBytes) {
            gop_.clear();
            gopBytes_ = 0;
            gopValid_ = false;
        } else {
            gop_.push_back(p);
            gopBytes_ += p->bytes();
        }
    }
    for (const auto& w : feeds_) {
        if (auto f = w.lock()) f->push(p);
    }
    // Only now: a request seen while the key frame was being handed out shares it.
    if (video && p->m.key) keyPending_.store(false);
}

// Makes m the packet every viewer shares, and hands it out.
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

}  // namespace vidtools
