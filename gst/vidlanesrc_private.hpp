// What the files of vidlanesrc share: the element's state, its settings and the
// receiver that reads the channel. vidlanesrc.cpp is the GObject element,
// vidlanesrc_connect.cpp connects and logs in on the state change's thread,
// vidlanesrc_receiver.cpp is the worker thread (video, control messages, the
// pads) and vidlanesrc_audio.cpp the audio thread.
#pragma once

#include <gst/base/gstflowcombiner.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "properties.hpp"
#include "vidlanesrc.h"
#include "wire/control_sender.hpp"
#include "wire/frame_info.hpp"
#include "wire/frame_reader.hpp"
#include "wire/util.hpp"

GST_DEBUG_CATEGORY_EXTERN(vidlane_src_debug);

extern GstStaticPadTemplate vidlane_src_video_template;
extern GstStaticPadTemplate vidlane_src_audio_template;

namespace vidgst {

struct SrcSettings : SessionSettings {
    std::string host = "127.0.0.1";
    guint loginTimeout = 10;
    guint receiveLimitKb = 0;
    guint audioDepth = 2;
    guint latencyMs = 50;
    guint latencyBudgetMs = 0;  // 0: from the round trip
};

struct SrcImpl {
    std::mutex settingsMu;
    SrcSettings settings;  // guarded by settingsMu
    std::string password;
    vidtools::Passphrase passphrase;  // loaded at start, wiped once connected
    // Set by the state changes: from READY to PAUSED (logged in) on, the channel is
    // open and these are fixed; the worker, started later, only reads them.
    bool libraryHeld = false;
    SrcSettings active;
    int sid = -1;
    int idx = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> eosRequested{false};  // the application sent EOS to the element
    std::atomic<bool> recoveryAgreed{false};
    std::thread worker;  // reads the channel from the first PAUSED to PLAYING on
};

}  // namespace vidgst

struct _GstVidlaneSrc {
    GstElement parent;
    vidgst::SrcImpl* impl;
    // Made, used and removed by the worker and the state changes around it.
    GstPad* videoPad;
    GstPad* audioPad;
    GstFlowCombiner* flows;
    std::atomic<guint64> latencyNs;
};

// Connects and logs in, on the state change's thread (vidlanesrc_connect.cpp).
bool vidlane_src_open(GstVidlaneSrc* self, const vidgst::SrcSettings& st);

namespace vidgst {

struct PendingAudio {
    std::vector<uint8_t> data;
    int64_t ptsUs;
    bool discont;
};

// The worker's receiving side: video and control messages on the worker thread,
// audio on a thread of its own, so that a full queue downstream of one pad never
// holds up the other (a muxer waiting for video would otherwise block on audio).
class Receiver {
  public:
    Receiver(GstVidlaneSrc* self, int idx, const SrcSettings& st)
        : self_(self), idx_(idx), st_(st), control_(idx) {}

    // Reads the channel until the stream ends, it fails or the element stops;
    // runs the audio thread beside it.
    void run();

  private:
    // Upper bound of one wait for the channel, so that a stop is seen in time.
    static constexpr int kIdleWaitMaxMs = 100;

    // The worker thread (vidlanesrc_receiver.cpp).
    void endVideoWhenDone();
    bool streamDone() const;
    void closed(int rc);
    void lossSeen(uint32_t frmNo);
    bool pollVideo();
    void onFrame();
    bool describesOther(const vidtools::StreamDesc& d) const;
    bool makePads(const vidtools::StreamDesc& d, int64_t videoPtsUs, bool annexB);
    GstPad* addPad(GstStaticPadTemplate* templ, const char* name, GstCaps* caps, guint group);
    static gboolean queryFunction(GstPad* pad, GstObject* parent, GstQuery* query);
    bool pollControl();
    void postStats();
    // The audio thread (vidlanesrc_audio.cpp).
    void audioLoop();
    bool pollAudio();
    void flushPending();
    void pushAudio(const uint8_t* data, size_t size, int64_t ptsUs, bool discont);
    // Both threads (vidlanesrc_receiver.cpp).
    static bool closing(int rc);
    void fail(const char* text, int rc = 0);
    GstClockTime toRunning(int64_t us) const;
    void push(GstPad* pad, GstBuffer* buf);

    GstVidlaneSrc* self_;
    int idx_;
    const SrcSettings st_;
    vidtools::ControlSender control_;
    std::mutex flowMu_;  // the flow combiner is shared by both pads' threads

    std::atomic<bool> done_{false};       // stop: error, flushing or the element stopping
    std::atomic<bool> finishing_{false};  // the stream ended: each thread ends its pad
    std::atomic<bool> errorPosted_{false};
    std::atomic<bool> padsReady_{false};  // announces the pads and the timeline base
    std::atomic<bool> endSeen_{false};
    std::atomic<uint32_t> endVideo_{0};
    std::atomic<uint32_t> endAudio_{0};
    std::atomic<uint32_t> nextAudio_{0};
    std::atomic<uint64_t> framesPushed_{0};
    std::atomic<uint64_t> corrupt_{0};
    std::atomic<uint64_t> keyRequests_{0};
    // Written by the video thread before padsReady_, read-only afterwards.
    int64_t basePtsUs_ = 0;
    GstClockTime baseRunning_ = 0;

    // Video thread only.
    vidtools::FrameReader video_;
    vidtools::StreamDesc desc_;
    bool annexB_ = true;
    uint32_t nextVideo_ = 0;
    bool waitingKey_ = true;
    bool startKeyAsked_ = false;
    bool videoDiscont_ = false;
    bool videoEnded_ = false;  // EOS pushed on the video pad

    // Audio thread only.
    std::deque<PendingAudio> pending_;
    bool audioDiscont_ = false;
};

}  // namespace vidgst
