// One media source served to many viewers: CameraHub reads and paces the source
// once (or is handed its packets, as by a pipeline's pads) and hands every packet
// to each attached ViewerFeed, which sends it on its own channel at its own pace.
// A slow or lossy viewer only ever holds back itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/media_source.hpp"

namespace vidtools {

// A packet of the source as every viewer gets it: shared, never copied per viewer.
struct HubPacket {
    MediaPacket m;
    uint32_t crc = 0;
    std::shared_ptr<const StreamDesc> desc;  // key frames: the stream they start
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
// The rate each viewer's channel is paced at for a stream of bitsPerSecond: 1.5
// times it in the bytes the library writes (a 1024-byte chunk goes out as 1048),
// at least kSendRateMin; an unknown rate (0) gets kSendRateUnknown, above what the
// library's default pauses let through.
constexpr uint64_t kSendRateMin = 1u << 20;
constexpr uint64_t kSendRateUnknown = 8u << 20;
uint64_t sendRateFor(uint64_t bitsPerSecond);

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
    void sendLoop();
    int sendDesc();
    void controlLoop();
    void onKeyRequest(std::optional<uint32_t> lostFrmNo);
    void askForKey();
    void askDeferredKey();
    int sendVideo(const HubPacket& p);
    int sendAudio(const HubPacket& p);
    int announceSize(uint32_t bytes, int64_t nowUs);
    int finish();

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

struct HubOptions {
    size_t maxViewers = 8;
    size_t startAfter = 1;  // viewers that must be attached before the media starts
    bool loop = false;      // a file starts again at its end
    bool live = false;      // the source encodes on demand: key frames are forced
    size_t gopCacheBytes = 16u << 20;
    FeedOptions feed;
    // The clock of the key-frame decisions, microseconds (the steady clock when
    // empty): tests run them in virtual time.
    std::function<int64_t()> clockUs;
};

struct HubCounters {
    std::atomic<uint64_t> videoFrames{0};  // read from the source
    std::atomic<uint64_t> audioFrames{0};
    std::atomic<uint64_t> keyRequests{0};         // requests that reached the hub
    std::atomic<uint64_t> keyForced{0};           // key frames the live source was asked for
    std::atomic<uint64_t> keyRequestsLimited{0};  // held back by the viewers' limit
    std::atomic<uint64_t> loops{0};
    std::atomic<uint64_t> attached{0};
    std::atomic<uint64_t> refused{0};
};

class CameraHub {
  public:
    // open makes a fresh source: once at the start and again for every loop.
    using SourceFactory = std::function<std::unique_ptr<MediaSource>(std::string& err)>;
    CameraHub(SourceFactory open, HubOptions opt);
    // Fed through push instead of run: keyWanted asks whoever feeds the hub for a
    // key frame (opt.live), from any thread; asked again while none comes.
    CameraHub(HubOptions opt, std::function<void()> keyWanted);
    ~CameraHub();

    // Opens the first source; false with err when it cannot be opened.
    bool open(std::string& err);
    std::shared_ptr<const StreamDesc> desc() const;
    bool ended();

    // Fed hubs: the description key frames carry from now on (feeds that start
    // before the first packet take it then). push hands a packet to every viewer
    // now, without pacing; from any thread. end is the end of the media (or, with
    // complete false, a stop) for every feed.
    void setDesc(std::shared_ptr<const StreamDesc> desc);
    void push(MediaPacket m);
    void end(bool complete);
    // After end(true): true once every feed has sent its end of stream (or is over),
    // false when timeoutMs passed or stop was set first.
    bool waitEndsSent(int timeoutMs, const std::atomic<bool>& stop);
    // After that: true once every feed is over (its viewer left, or its linger
    // passed), false when timeoutMs passed or stop was set first. The library hands
    // a viewer nothing more once the channel closes, so a viewer still reading
    // what it was sent needs this time.
    bool waitFeedsOver(int timeoutMs, const std::atomic<bool>& stop);

    // Bytes per second every viewer's channel is paced at from its next frame on
    // (0: the library's default pauses); from any thread.
    void setSendRate(uint64_t bytesPerSecond) { sendRate_.store(bytesPerSecond); }
    uint64_t sendRate() const { return sendRate_.load(); }
    // The source's bit rate (bits per second), 0 when unknown or fed.
    uint64_t bitRate() const { return src_ ? src_->bitRate() : 0; }

    // A logged-in channel joins: it gets the latest key frame and what followed it
    // (file), or the next frame is made a key frame (live). Null when maxViewers
    // are attached (the caller refuses the viewer) or the media has ended.
    std::shared_ptr<ViewerFeed> attach(int avIndex);
    size_t viewers();

    // A viewer needs a key frame it was not sent yet. Requests while one is asked
    // for share it (live); a file goes on to its next key frame. True when the
    // live source was asked for one on this request.
    bool requestKeyFrame();
    // A viewer's request held back by its limit of forced key frames.
    void noteKeyRequestLimited() { counters_.keyRequestsLimited.fetch_add(1); }
    int64_t nowUs() const;
    // A file's viewer lost a frame: it is sent the group under way again from its
    // key frame, rather than wait for the file's next one. False (live, or no
    // whole group kept) when it must wait.
    bool resumeAtLatestKey(ViewerFeed& feed);

    // Paces the source and feeds the viewers until the media ends (without loop)
    // or stop is set; then tells every feed. 0 at the end of the media, 1 stopped,
    // 2 when a looped file could not be opened again.
    int run(const std::atomic<bool>& stop);
    const HubCounters& counters() const { return counters_; }
    uint64_t unsendable() const;

  private:
    void fanOut(const HubPacketPtr& p);
    void deliver(MediaPacket&& m);
    void askKey();
    bool nextPacket(MediaPacket& m, std::string& err);
    // Until every feed is over, or has sent its end too when endSentIsEnough.
    bool waitFeeds(int timeoutMs, const std::atomic<bool>& stop, bool endSentIsEnough);

    SourceFactory open_;
    std::function<void()> keyWanted_;
    HubOptions opt_;
    HubCounters counters_;
    std::unique_ptr<MediaSource> src_;
    mutable std::mutex descMu_;
    std::shared_ptr<const StreamDesc> desc_;  // guarded by descMu_
    int64_t lastDueUs_ = 0;
    int64_t dueShiftUs_ = 0;
    bool newPass_ = false;
    uint64_t unsendablePrev_ = 0;
    int64_t loopShiftUs_ = 0;  // added to every time of the current pass over the file
    int64_t passMaxUs_ = 0;    // latest time of the current pass, shifted
    int64_t frameStepUs_ = 0;  // last video frame distance, to place the next pass

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<ViewerFeed>> feeds_;  // guarded by mu_
    std::vector<HubPacketPtr> gop_;                 // guarded by mu_
    size_t gopBytes_ = 0;                           // guarded by mu_
    bool gopValid_ = false;                         // guarded by mu_
    bool ended_ = false;                            // guarded by mu_
    std::atomic<bool> keyPending_{false};
    std::atomic<int64_t> keyAskedUs_{0};
    std::atomic<uint64_t> sendRate_{0};
};

// Logs a viewer in on session sid (avServStart); quit makes it give up at once.
int startViewerChannel(int sid, const std::string& account, const std::string& password,
                       uint32_t timeoutSec, const std::atomic<bool>& quit);
// Tells a logged-in viewer over the limit why it is sent away ("camera busy").
void refuseBusy(int avIndex, size_t maxViewers);

}  // namespace vidtools
