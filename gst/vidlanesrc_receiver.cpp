// vidlanesrc's worker thread: it reads video frames and control messages from
// the channel, makes the pads from the first key frame and pushes the video.
#include <algorithm>
#include <string>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"
#include "vidlanesrc_caps.hpp"
#include "vidlanesrc_private.hpp"
#include "wire/avc.hpp"
#include "wire/control_messages.hpp"

#define GST_CAT_DEFAULT vidlane_src_debug

namespace vidgst {

using vidtools::AudioCodec;
using vidtools::VideoCodec;

namespace {

constexpr int kEndWaitMs = 2000;
constexpr gint64 kStatsIntervalUs = 1000000;

}  // namespace

// Reads the channel until the stream ends, it fails or the element stops, with
// the audio thread beside it; then ends the video pad and posts the statistics.
void Receiver::run() {
    SrcImpl* s = self_->impl;
    std::thread audio([this] { audioLoop(); });
    gint64 nextStats = g_get_monotonic_time() + kStatsIntervalUs;
    gint64 lastProgress = g_get_monotonic_time();
    uint32_t audioSeen = nextAudio_.load();
    while (!s->stopping.load() && !done_.load() && !finishing_.load()) {
        bool progressed = !videoEnded_ && pollVideo();
        if (!done_.load()) progressed |= pollControl();
        if (const uint32_t a = nextAudio_.load(); a != audioSeen) {
            audioSeen = a;
            progressed = true;
        }
        endVideoWhenDone();
        const gint64 now = g_get_monotonic_time();
        if (progressed) lastProgress = now;
        if (s->eosRequested.load() ||
            (endSeen_.load() && (streamDone() || now - lastProgress > gint64{kEndWaitMs} * 1000))) {
            finishing_.store(true);
        }
        if (now >= nextStats) {
            postStats();
            nextStats = now + kStatsIntervalUs;
        }
        if (!progressed) {
            const gint64 untilStats = (nextStats - now + 999) / 1000;
            // Once the video pad has ended, a frame beyond the announced ones
            // stays unread: it must not keep the wait from sleeping.
            const unsigned events =
                videoEnded_ ? AV_EVENT_IOCTRL : AV_EVENT_FRAME_BY_NUMBER | AV_EVENT_IOCTRL;
            avWaitEvents(idx_, events,
                         static_cast<int>(std::clamp<gint64>(untilStats, 1, kIdleWaitMaxMs)));
        }
    }
    if (finishing_.load() && !done_.load() && !s->stopping.load()) {
        if (self_->videoPad == nullptr) {
            fail("The stream ended before the camera sent a key frame");
        } else if (!videoEnded_) {
            gst_pad_push_event(self_->videoPad, gst_event_new_eos());
        }
    }
    if (!finishing_.load()) done_.store(true);
    audio.join();
    control_.stop();
    if (!s->stopping.load()) postStats();
}

// Once the camera's end has come and every frame it announced was handled, the
// video pad ends at once: a muxer behind both pads would otherwise hold audio
// that outlasts the video back until the audio is over too, which it cannot be
// while its pad is held.
void Receiver::endVideoWhenDone() {
    if (videoEnded_ || !endSeen_.load() || nextVideo_ < endVideo_.load() ||
        self_->videoPad == nullptr || !padsReady_.load(std::memory_order_acquire)) {
        return;
    }
    videoEnded_ = true;
    gst_pad_push_event(self_->videoPad, gst_event_new_eos());
}

// Every frame the camera announced at its end has been handled.
bool Receiver::streamDone() const {
    return nextVideo_ >= endVideo_.load() && nextAudio_.load() >= endAudio_.load();
}

// Nothing more comes on the channel: it is over, or (beyond what the library
// says of a channel) its index names none any more or the library was
// de-initialised under it.
bool Receiver::closing(int rc) {
    return vidlane_ends_channel(rc) != 0 || rc == AV_ER_INVALID_ARG || rc == AV_ER_NOT_INITIALIZED;
}

// Stops both threads and posts text (and rc) as the element's error, once.
void Receiver::fail(const char* text, int rc) {
    done_.store(true);
    if (errorPosted_.exchange(true)) return;
    GST_ELEMENT_ERROR(self_, RESOURCE, READ, ("%s", text),
                      ("%s", rc != 0 ? vidtools::resultText(rc).c_str() : ""));
}

// The channel closed: the normal end after the end-of-stream message, else
// the camera went away.
void Receiver::closed(int rc) {
    if (endSeen_.load()) {
        finishing_.store(true);
        return;
    }
    fail(rc == AV_ER_REMOTE_TIMEOUT ? "The camera stopped answering"
                                    : "The camera closed the channel",
         rc);
}

// A key frame after frame frmNo is needed.
void Receiver::lossSeen(uint32_t frmNo) {
    waitingKey_ = true;
    videoDiscont_ = true;
    if (control_.requestKeyFrame(frmNo)) keyRequests_.fetch_add(1);
}

// Handles the next frame the channel has; false when there was none.
bool Receiver::pollVideo() {
    using Got = vidtools::FrameReader::Got;
    const vidtools::FrameReader::Read f = video_.read(idx_);
    switch (f.got) {
        case Got::Nothing:
            return false;
        case Got::Frame:
            nextVideo_ = f.frmNo + 1;
            onFrame();
            return true;
        case Got::Corrupt:
            nextVideo_ = f.frmNo + 1;
            corrupt_.fetch_add(1);
            lossSeen(f.frmNo);
            return true;
        case Got::Lost:
        case Got::Incomplete:
            nextVideo_ = f.frmNo + 1;
            lossSeen(f.frmNo);
            return true;
        case Got::Again:
            return true;
        case Got::TooLarge:
            fail("A video frame is above 64 MiB");
            return false;
        case Got::Failed:
            if (closing(f.rc)) {
                closed(f.rc);
            } else {
                GST_WARNING_OBJECT(self_, "avRecvFrameData2: %s",
                                   vidtools::resultText(f.rc).c_str());
            }
            return false;
    }
    return false;
}

// A whole frame in video_ that matches its information block.
void Receiver::onFrame() {
    const vidtools::VideoInfo& info = video_.info();
    const uint8_t* data = video_.data();
    const size_t size = video_.size();
    if (waitingKey_ && !info.key) {
        // Joined in the middle of a group of pictures: ask for a key frame once.
        if (framesPushed_.load() == 0 && !startKeyAsked_) {
            startKeyAsked_ = true;
            if (control_.requestKeyFrame(nextVideo_ - 1)) keyRequests_.fetch_add(1);
        }
        return;
    }
    if (self_->videoPad == nullptr) {
        if (!info.desc) return;
        if (!makePads(*info.desc, info.ptsUs, vidtools::isAnnexB(data, size))) return;
    } else if (info.desc && describesOther(*info.desc)) {
        desc_ = *info.desc;
        annexB_ = vidtools::isAnnexB(data, size);
        GstCaps* caps = video_caps(desc_, annexB_);
        gst_pad_push_event(self_->videoPad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
    }
    waitingKey_ = false;
    GstBuffer* buf = bytes_buffer(data, size);
    GST_BUFFER_PTS(buf) = toRunning(info.ptsUs);
    GST_BUFFER_DTS(buf) = toRunning(info.dtsUs);
    if (!info.key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (videoDiscont_) {
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
        videoDiscont_ = false;
    }
    framesPushed_.fetch_add(1);
    push(self_->videoPad, buf);
}

// d describes video other than the video pad's caps say.
bool Receiver::describesOther(const vidtools::StreamDesc& d) const {
    return d.video != desc_.video || d.width != desc_.width || d.height != desc_.height ||
           d.videoExtra != desc_.videoExtra;
}

// The first key frame describes the streams: both pads are made from it and
// its time becomes the start of the output's timeline.
bool Receiver::makePads(const vidtools::StreamDesc& d, int64_t videoPtsUs, bool annexB) {
    desc_ = d;
    annexB_ = annexB;
    if (d.video != VideoCodec::H264 && d.video != VideoCodec::H265) {
        fail("The camera sends video of an unknown codec");
        return false;
    }
    basePtsUs_ = videoPtsUs;
    GstClockTime running = 0;
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self_))) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime baseTime = gst_element_get_base_time(GST_ELEMENT(self_));
        if (now > baseTime) running = now - baseTime;
        gst_object_unref(clock);
    }
    baseRunning_ = running;
    const guint group = gst_util_group_id_next();
    self_->videoPad = addPad(&vidlane_src_video_template, "video", video_caps(d, annexB_), group);
    if (d.audio != AudioCodec::None) {
        if (GstCaps* caps = audio_caps(d)) {
            self_->audioPad = addPad(&vidlane_src_audio_template, "audio", caps, group);
        }
    }
    gst_element_no_more_pads(GST_ELEMENT(self_));
    padsReady_.store(true, std::memory_order_release);
    return true;
}

// Adds a pad of templ, started, with caps and a time segment, to the element.
GstPad* Receiver::addPad(GstStaticPadTemplate* templ, const char* name, GstCaps* caps,
                         guint group) {
    GstPad* pad = gst_pad_new_from_static_template(templ, name);
    gst_pad_set_query_function(pad, queryFunction);
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT(self_), name);
    GstEvent* start = gst_event_new_stream_start(id);
    gst_event_set_group_id(start, group);
    g_free(id);
    gst_pad_push_event(pad, start);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&seg));
    gst_element_add_pad(GST_ELEMENT(self_), pad);
    std::lock_guard<std::mutex> lock(flowMu_);
    gst_flow_combiner_add_pad(self_->flows, pad);
    return pad;
}

// The pads answer the latency query with the latency property.
gboolean Receiver::queryFunction(GstPad* pad, GstObject* parent, GstQuery* query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        auto* self = GST_VIDLANE_SRC(parent);
        gst_query_set_latency(query, TRUE, self->latencyNs.load(), GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

// A camera time, in microseconds, on the output's timeline.
GstClockTime Receiver::toRunning(int64_t us) const {
    const int64_t ns = static_cast<int64_t>(baseRunning_) + (us - basePtsUs_) * 1000;
    return static_cast<GstClockTime>(std::max<int64_t>(ns, 0));
}

// Pushes buf on pad; any flow but OK stops both threads, an error one posted.
void Receiver::push(GstPad* pad, GstBuffer* buf) {
    const GstFlowReturn pushed = gst_pad_push(pad, buf);
    GstFlowReturn ret;
    {
        std::lock_guard<std::mutex> lock(flowMu_);
        ret = gst_flow_combiner_update_pad_flow(self_->flows, pad, pushed);
    }
    if (ret == GST_FLOW_OK) return;
    if (ret == GST_FLOW_FLUSHING || ret == GST_FLOW_EOS) {
        done_.store(true);
        return;
    }
    done_.store(true);
    if (!errorPosted_.exchange(true)) GST_ELEMENT_FLOW_ERROR(self_, ret);
}

// Handles the next control message; false when there was none.
bool Receiver::pollControl() {
    uint32_t type = 0;
    char buf[1024];
    const int rc = avRecvIOCtrl(idx_, &type, buf, sizeof buf, 0);
    if (rc == AV_ER_NO_DATA_YET || rc == AV_ER_WAIT_TIMEOUT) return false;
    if (rc < 0) {
        if (closing(rc)) closed(rc);
        return false;
    }
    if (type == vidtools::kCtrlEndOfStream && rc >= 8) {
        endVideo_.store(vidtools::le32(buf));
        endAudio_.store(vidtools::le32(buf + 4));
        endSeen_.store(true);
    } else if (type == vidtools::kCtrlBusy && rc >= 4) {
        const std::string text = "The camera is busy: it serves " +
                                 std::to_string(vidtools::le32(buf)) +
                                 " viewers, its limit; try again later";
        fail(text.c_str());
    }
    return true;
}

// Posts the channel's statistics as an element message.
void Receiver::postStats() {
    AVChannelStats s{};
    s.size = sizeof s;
    if (avGetChannelStats(idx_, &s) != 0) return;
    GstStructure* st = gst_structure_new(
        "vidlane-stats", "video-frames-delivered", G_TYPE_UINT64, s.videoFramesDelivered,
        "video-frames-lost", G_TYPE_UINT64, s.videoFramesLost, "video-frames-incomplete",
        G_TYPE_UINT64, s.videoFramesIncomplete, "video-frames-pushed", G_TYPE_UINT64,
        framesPushed_.load(), "video-frames-corrupt", G_TYPE_UINT64, corrupt_.load(),
        "key-frame-requests", G_TYPE_UINT64, keyRequests_.load(), "packets-received", G_TYPE_UINT64,
        s.packetsReceived, "bytes-received", G_TYPE_UINT64, s.bytesReceived, "packets-dropped",
        G_TYPE_UINT64, s.droppedQueueFull + s.droppedStale + s.droppedMalformed + s.droppedOther,
        "audio-frames-received", G_TYPE_UINT64, s.audioFramesReceived, "audio-resend-requested",
        G_TYPE_UINT64, s.audioResendRequested, "audio-frames-resent", G_TYPE_UINT64,
        s.audioFramesResent, "audio-frames-lost", G_TYPE_UINT64, s.audioFramesLost,
        "ioctrl-received", G_TYPE_UINT64, s.ioctrlReceived, "rtt-ms", G_TYPE_UINT64, s.lastRttMs,
        "chunks-recovered", G_TYPE_UINT64, s.chunksRecovered, "frames-repaired", G_TYPE_UINT64,
        s.framesRepaired, "recovery-agreed", G_TYPE_UINT64,
        static_cast<guint64>(self_->impl->recoveryAgreed.load() ? 1 : 0), nullptr);
    gst_element_post_message(GST_ELEMENT(self_), gst_message_new_element(GST_OBJECT(self_), st));
}

}  // namespace vidgst
