// A viewer's feed as the hub and its owner see it: its two threads started and
// ended, and its queue, which the hub's threads fill and its send thread empties.
#include "wire/viewer_feed.hpp"

#include <unordered_set>

#include "vidlane/vidlane.h"
#include "wire/util.hpp"

namespace vidtools {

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
    if (queuedBytes_ + p->bytes() > opt_.backlogBytes) {
        // Too far behind: what waits can no longer be shown in time, and without its
        // predecessors no video frame after them decodes until the next key frame.
        std::deque<HubPacketPtr> kept;
        size_t keptBytes = 0;
        for (HubPacketPtr& q : queue_) {
            if (q->m.kind == MediaPacket::Kind::Video) {
                counters_.droppedQueueFull.fetch_add(1);
            } else {
                keptBytes += q->bytes();
                kept.push_back(std::move(q));
            }
        }
        while (!kept.empty() && keptBytes + p->bytes() > opt_.backlogBytes) {
            keptBytes -= kept.front()->bytes();
            kept.pop_front();
            counters_.audioDropped.fetch_add(1);
        }
        queue_.swap(kept);
        queuedBytes_ = keptBytes;
        waitKey_.store(true);
    }
    queuedBytes_ += p->bytes();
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
        bytes += p->bytes();
    }
    if (again.empty() || queuedBytes_ + bytes > opt_.backlogBytes) return false;
    queue_.insert(queue_.begin(), again.begin(), again.end());
    queuedBytes_ += bytes;
    waitKey_.store(true);
    cv_.notify_one();
    return true;
}

}  // namespace vidtools
