// The camera's side of one viewer's channel: the packets queued for it, the
// thread that sends them and the thread that takes the viewer's control messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wire/media_source.hpp"

namespace vidtools {

// A packet of the source as every viewer gets it: shared, never copied per viewer.
struct HubPacket {
    MediaPacket m;
    uint32_t crc = 0;
    std::shared_ptr<const StreamDesc> desc;  // key frames: the stream they start
    size_t bytes() const { return m.data.size(); }
};
using HubPacketPtr = std::shared_ptr<const HubPacket>;

struct FeedCounters {
    std::atomic<uint64_t> videoFrames{0};  // accepted by avSendFrameData
    std::atomic<uint64_t> videoBytes{0};
    std::atomic<uint64_t> audioFrames{0};       // accepted by avSendAudioData
    std::atomic<uint64_t> queueFullRetries{0};  // AV_ER_EXCEED_MAX_SIZE answers retried
    std::atomic<uint64_t> droppedQueueFull{0};  // video frames given up: queue or backlog full
    std::atomic<uint64_t> skippedForKey{0};     // video frames not sent while waiting for a key
    std::atomic<uint64_t> audioDropped{0};
    std::atomic<uint64_t> keyRequests{0};         // key-frame requests from this viewer
    std::atomic<uint64_t> keyRequestsServed{0};   // by a key frame it had been sent already
    std::atomic<uint64_t> keyRequestsLimited{0};  // within a second of its last forced key frame
    std::atomic<uint64_t> keyReplays{0};          // file: sent again from the latest key frame
    std::atomic<uint64_t> sizeHints{0};           // frame-size announcements sent
};

// A viewer makes the live source encode at most one key frame in this time;
// what it asks for meanwhile waits until the time is up.
constexpr int64_t kForcedKeyIntervalUs = 1000000;

// A viewer shrinks its receive limit back once large frames stop, so a large
// frame is announced again once the last announcement is this old.
constexpr int64_t kAnnounceAgainUs = 5000000;

// Burst of the rate pacing: a frame this large leaves at once after a pause.
constexpr uint32_t kSendBurstBytes = 64u << 10;

struct FeedOptions {
    int queueRetryMs = 200;          // how long a frame may wait for room in the send queue
    size_t backlogBytes = 8u << 20;  // packets waiting for this viewer beyond the send queue
    int lingerMs = 10000;            // after the end: how long to wait for the viewer to leave
    // Frames this large are announced first when larger than the last announced,
    // or when that was kAnnounceAgainUs ago.
    uint32_t sizeHintFromBytes = 512u << 10;
    // Called from the feed's thread with every packet the library accepted.
    std::function<void(const MediaPacket&)> onSent;
};

class CameraHub;

// The camera's side of one viewer's channel. The hub pushes packets; a thread of
// the feed sends them, another takes the viewer's control messages.
class ViewerFeed {
  public:
    ViewerFeed(int avIndex, CameraHub& hub, std::shared_ptr<const StreamDesc> desc,
               const FeedOptions& opt);
    ~ViewerFeed();
    ViewerFeed(const ViewerFeed&) = delete;
    ViewerFeed& operator=(const ViewerFeed&) = delete;

    int avIndex() const { return idx_; }
    // Queues p for this viewer without waiting; over the backlog limit the waiting
    // video is given up and the feed goes on from the next key frame.
    void push(const HubPacketPtr& p);
    // No more packets: send what is queued, announce the end, let the viewer leave.
    void endOfMedia();
    // Blocks until the feed is over (viewer gone, end sent and lingered, or stop).
    // 0 after a complete stream, 1 when stopped, else the code that closed the channel.
    int wait();
    bool done() const { return finished_.load(); }
    // The end of the stream has gone out to the viewer (endOfMedia, then drained).
    bool endSent() const { return endSent_.load(); }
    // A file's viewer that lost a frame: the video of the group under way (gop,
    // from its key frame) that this viewer was sent already goes out again ahead
    // of what waits, so that it resumes at once. False when it would pass the
    // backlog limit or the feed is over.
    bool replayGroup(const std::vector<HubPacketPtr>& gop);
    // Ends the feed early (Ctrl-C, the hub stopping).
    void stop();
    // After wait(), before the channel is stopped: the AV index may be reused from
    // then on, so nothing may reach it through this feed any more.
    void release();
    const FeedCounters& counters() const { return counters_; }
    double seconds() const;

  private:
    // The send thread (feed_send_thread.cpp).
    void sendLoop();
    int sendDesc();
    int sendVideo(const HubPacket& p);
    int sendAudio(const HubPacket& p);
    int announceSize(uint32_t bytes, int64_t nowUs);
    int finish();
    // The control thread and the limit of forced key frames (feed_control_thread.cpp).
    void controlLoop();
    void onKeyRequest(std::optional<uint32_t> lostFrmNo);
    void askForKey();
    void askDeferredKey();

    const int idx_;
    CameraHub& hub_;
    // Set at attach, or (a stream still being described then) from the hub when
    // the first packet is sent; the send thread's own after that.
    std::shared_ptr<const StreamDesc> desc_;
    const int64_t startUs_;
    const FeedOptions opt_;
    FeedCounters counters_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<HubPacketPtr> queue_;  // guarded by mu_
    size_t queuedBytes_ = 0;          // guarded by mu_
    bool ended_ = false;              // guarded by mu_
    bool released_ = false;           // guarded by mu_
    std::atomic<bool> waitKey_{true};
    std::atomic<uint32_t> nextFrmNo_{0};     // the library's number of the next frame
    std::atomic<uint32_t> lastKeyFrmNo_{0};  // number of the last key frame sent
    std::atomic<bool> sentKey_{false};
    // A viewer's forced key frames (control and send thread alike): the first at
    // once, then at most one a kForcedKeyIntervalUs; one asked for too soon is
    // deferred until then.
    std::mutex keyMu_;
    bool forcedKey_ = false;                // guarded by keyMu_
    int64_t lastForcedUs_ = 0;              // guarded by keyMu_, hub clock
    std::atomic<bool> keyDeferred_{false};  // written under keyMu_
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> endSent_{false};
    std::atomic<int> closed_{0};
    std::atomic<int> result_{0};
    uint32_t announced_ = 0;   // frame size last announced to the viewer (send thread)
    int64_t announcedUs_ = 0;  // when, on the hub's clock (send thread)
    uint64_t rateSet_ = 0;     // send rate the channel is paced at, 0: the default (send thread)
    std::thread sender_;
    std::thread control_;
};

}  // namespace vidtools
