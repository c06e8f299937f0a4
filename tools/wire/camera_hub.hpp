// One media source served to many viewers: CameraHub reads and paces the source
// once (or is handed its packets, as by a pipeline's pads) and hands every packet
// to each attached ViewerFeed (viewer_feed.hpp), which sends it on its own channel
// at its own pace. A slow or lossy viewer only ever holds back itself.
//
// Which thread runs what: camera_hub.cpp is called from any thread; hub_pump.cpp
// is the pump (run); viewer_feed.cpp is a feed's lifetime and queue, called by
// its owner and the hub; each feed runs feed_send_thread.cpp and
// feed_control_thread.cpp on threads of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/media_source.hpp"
#include "wire/viewer_feed.hpp"

namespace vidtools {

// The rate each viewer's channel is paced at for a stream of bitsPerSecond: 1.5
// times it in the bytes the library writes (a 1024-byte chunk goes out as 1048),
// at least kSendRateMin; an unknown rate (0) gets kSendRateUnknown, above what the
// library's default pauses let through.
constexpr uint64_t kSendRateMin = 1u << 20;
constexpr uint64_t kSendRateUnknown = 8u << 20;
uint64_t sendRateFor(uint64_t bitsPerSecond);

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
    // The pump's (hub_pump.cpp).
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

}  // namespace vidtools
