// A viewer's control thread: it takes the viewer's control messages, and with
// them its key-frame requests, held to one forced key frame a second.
#include <algorithm>

#include "vidlane/vidlane.h"
#include "wire/camera_hub.hpp"
#include "wire/control_messages.hpp"

namespace vidtools {

namespace {
// Upper bound of one wait for a control message, so that the end is seen in time.
constexpr int kControlPollMs = 200;
}  // namespace

// The control thread: takes the viewer's messages until the feed is over, and
// on a result that closes the channel tells the send thread so.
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

}  // namespace vidtools
