// vidlanesrc: logs in to a camera (vidlanesink or the camera program) over UDP
// and pushes its video and audio on pads of their own, as a live source.
#include "vidlanesrc.h"

#include <gst/audio/audio.h>
#include <gst/base/gstflowcombiner.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library.hpp"
#include "properties.hpp"
#include "state_change.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"
#include "wire/avc.hpp"
#include "wire/control_messages.hpp"
#include "wire/control_sender.hpp"
#include "wire/frame_info.hpp"
#include "wire/frame_reader.hpp"
#include "wire/util.hpp"

GST_DEBUG_CATEGORY_STATIC(vidlane_src_debug);
#define GST_CAT_DEFAULT vidlane_src_debug

using vidtools::AudioCodec;
using vidtools::VideoCodec;

namespace {

constexpr size_t kPendingAudioMax = 500;
constexpr int64_t kPendingAudioWindowUs = 1000000;
constexpr int kAudioPerPass = 16;
constexpr int kEndWaitMs = 2000;
constexpr gint64 kStatsIntervalUs = 1000000;
// Upper bound of one wait for the channel, so that a stop is seen in time.
constexpr int kIdleWaitMaxMs = 100;
constexpr gulong kAudioHeldWaitUs = 2000;
constexpr int kConnectTimeoutMs = 5000;

struct Settings : vidgst::SessionSettings {
    std::string host = "127.0.0.1";
    guint loginTimeout = 10;
    guint receiveLimitKb = 0;
    guint audioDepth = 2;
    guint latencyMs = 50;
    guint latencyBudgetMs = 0;  // 0: from the round trip
};

struct PendingAudio {
    std::vector<uint8_t> data;
    int64_t ptsUs;
    bool discont;
};

}  // namespace

struct SrcImpl {
    std::mutex settingsMu;
    Settings settings;  // guarded by settingsMu
    std::string password;
    vidtools::Passphrase passphrase;  // loaded at start, wiped once connected
    // Set by the state changes: from READY to PAUSED (logged in) on, the channel is
    // open and these are fixed; the worker, started later, only reads them.
    bool libraryHeld = false;
    Settings active;
    int sid = -1;
    int idx = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> eosRequested{false};  // the application sent EOS to the element
    std::atomic<bool> recoveryAgreed{false};
    std::thread worker;  // reads the channel from the first PAUSED to PLAYING on
};

struct _GstVidlaneSrc {
    GstElement parent;
    SrcImpl* impl;
    // Made, used and removed by the worker and the state changes around it.
    GstPad* videoPad;
    GstPad* audioPad;
    GstFlowCombiner* flows;
    std::atomic<guint64> latencyNs;
};

G_DEFINE_TYPE(GstVidlaneSrc, gst_vidlane_src, GST_TYPE_ELEMENT)

static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS(
        "video/x-h264, alignment=(string)au, stream-format=(string){ byte-stream, avc }; "
        "video/x-h265, alignment=(string)au, stream-format=(string){ byte-stream, hvc1 }"));

static GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-opus; audio/mpeg, mpegversion=(int)4, stream-format=(string)raw; "
                    "audio/x-raw, format=(string)S16LE, layout=(string)interleaved"));

namespace {

GstBuffer* bytes_buffer(const uint8_t* p, size_t n) {
    return gst_buffer_new_memdup(p, n);
}

GstCaps* video_caps(const vidtools::StreamDesc& d, bool annexB) {
    const bool h265 = d.video == VideoCodec::H265;
    GstCaps* caps = gst_caps_new_simple(h265 ? "video/x-h265" : "video/x-h264", "alignment",
                                        G_TYPE_STRING, "au", "stream-format", G_TYPE_STRING,
                                        annexB ? "byte-stream" : (h265 ? "hvc1" : "avc"), nullptr);
    if (d.width > 0 && d.height > 0) {
        gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<int>(d.width), "height",
                            G_TYPE_INT, static_cast<int>(d.height), nullptr);
    }
    if (!annexB && !d.videoExtra.empty()) {
        GstBuffer* cd = bytes_buffer(d.videoExtra.data(), d.videoExtra.size());
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
        gst_buffer_unref(cd);
    }
    return caps;
}

GstCaps* audio_caps(const vidtools::StreamDesc& d) {
    const int rate = static_cast<int>(d.sampleRate);
    const int channels = std::max(1, static_cast<int>(d.channels));
    GstCaps* caps = nullptr;
    switch (d.audio) {
        case AudioCodec::Opus: {
            caps = gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, rate, "channels",
                                       G_TYPE_INT, channels, "channel-mapping-family", G_TYPE_INT,
                                       d.audioExtra.size() > 18 ? d.audioExtra[18] : 0, nullptr);
            if (!d.audioExtra.empty()) {
                // Muxers take the identification header from here.
                GValue array = G_VALUE_INIT;
                GValue item = G_VALUE_INIT;
                g_value_init(&array, GST_TYPE_ARRAY);
                g_value_init(&item, GST_TYPE_BUFFER);
                GstBuffer* head = bytes_buffer(d.audioExtra.data(), d.audioExtra.size());
                GST_BUFFER_FLAG_SET(head, GST_BUFFER_FLAG_HEADER);
                gst_value_set_buffer(&item, head);
                gst_value_array_append_value(&array, &item);
                g_value_unset(&item);
                static const uint8_t kTags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 7, 0, 0, 0,
                                                'v', 'i', 'd', 'l', 'a', 'n', 'e', 0,   0, 0, 0};
                GstBuffer* tags = bytes_buffer(kTags, sizeof kTags);
                GST_BUFFER_FLAG_SET(tags, GST_BUFFER_FLAG_HEADER);
                g_value_init(&item, GST_TYPE_BUFFER);
                gst_value_set_buffer(&item, tags);
                gst_value_array_append_value(&array, &item);
                g_value_unset(&item);
                gst_structure_take_value(gst_caps_get_structure(caps, 0), "streamheader", &array);
                gst_buffer_unref(head);
                gst_buffer_unref(tags);
            }
            break;
        }
        case AudioCodec::AAC:
            caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format",
                                       G_TYPE_STRING, "raw", "rate", G_TYPE_INT, rate, "channels",
                                       G_TYPE_INT, channels, nullptr);
            if (!d.audioExtra.empty()) {
                GstBuffer* cd = bytes_buffer(d.audioExtra.data(), d.audioExtra.size());
                gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
                gst_buffer_unref(cd);
            }
            break;
        case AudioCodec::PcmS16le:
            caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                       G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate,
                                       "channels", G_TYPE_INT, channels, nullptr);
            if (channels > 2) {
                gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK,
                                    gst_audio_channel_get_fallback_mask(channels), nullptr);
            }
            break;
        case AudioCodec::None:
            break;
    }
    return caps;
}

// Nothing more comes on the channel: it is over, or (beyond what the library
// says of a channel) its index names none any more or the library was
// de-initialised under it.
bool closing(int rc) {
    return vidlane_ends_channel(rc) != 0 || rc == AV_ER_INVALID_ARG || rc == AV_ER_NOT_INITIALIZED;
}

}  // namespace

// The worker's receiving side: video and control messages on the worker thread,
// audio on a thread of its own, so that a full queue downstream of one pad never
// holds up the other (a muxer waiting for video would otherwise block on audio).
class Receiver {
  public:
    Receiver(GstVidlaneSrc* self, int idx, const Settings& st)
        : self_(self), idx_(idx), st_(st), control_(idx) {}

    void run() {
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
                (endSeen_.load() &&
                 (streamDone() || now - lastProgress > gint64{kEndWaitMs} * 1000))) {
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

  private:
    // Once the camera's end has come and every frame it announced was handled, the
    // video pad ends at once: a muxer behind both pads would otherwise hold audio
    // that outlasts the video back until the audio is over too, which it cannot be
    // while its pad is held.
    void endVideoWhenDone() {
        if (videoEnded_ || !endSeen_.load() || nextVideo_ < endVideo_.load() ||
            self_->videoPad == nullptr || !padsReady_.load(std::memory_order_acquire)) {
            return;
        }
        videoEnded_ = true;
        gst_pad_push_event(self_->videoPad, gst_event_new_eos());
    }

    bool streamDone() const {
        return nextVideo_ >= endVideo_.load() && nextAudio_.load() >= endAudio_.load();
    }

    void fail(const char* text, int rc = 0) {
        done_.store(true);
        if (errorPosted_.exchange(true)) return;
        GST_ELEMENT_ERROR(self_, RESOURCE, READ, ("%s", text),
                          ("%s", rc != 0 ? vidtools::resultText(rc).c_str() : ""));
    }

    // The channel closed: the normal end after the end-of-stream message, else
    // the camera went away.
    void closed(int rc) {
        if (endSeen_.load()) {
            finishing_.store(true);
            return;
        }
        fail(rc == AV_ER_REMOTE_TIMEOUT ? "The camera stopped answering"
                                        : "The camera closed the channel",
             rc);
    }

    // A key frame after frame frmNo is needed.
    void lossSeen(uint32_t frmNo) {
        waitingKey_ = true;
        videoDiscont_ = true;
        if (control_.requestKeyFrame(frmNo)) keyRequests_.fetch_add(1);
    }

    bool pollVideo() {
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
    void onFrame() {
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

    bool describesOther(const vidtools::StreamDesc& d) const {
        return d.video != desc_.video || d.width != desc_.width || d.height != desc_.height ||
               d.videoExtra != desc_.videoExtra;
    }

    // The first key frame describes the streams: both pads are made from it and
    // its time becomes the start of the output's timeline.
    bool makePads(const vidtools::StreamDesc& d, int64_t videoPtsUs, bool annexB) {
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
        self_->videoPad = addPad(&video_template, "video", video_caps(d, annexB_), group);
        if (d.audio != AudioCodec::None) {
            if (GstCaps* caps = audio_caps(d)) {
                self_->audioPad = addPad(&audio_template, "audio", caps, group);
            }
        }
        gst_element_no_more_pads(GST_ELEMENT(self_));
        padsReady_.store(true, std::memory_order_release);
        return true;
    }

    GstPad* addPad(GstStaticPadTemplate* templ, const char* name, GstCaps* caps, guint group) {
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

    static gboolean queryFunction(GstPad* pad, GstObject* parent, GstQuery* query) {
        if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
            auto* self = GST_VIDLANE_SRC(parent);
            gst_query_set_latency(query, TRUE, self->latencyNs.load(), GST_CLOCK_TIME_NONE);
            return TRUE;
        }
        return gst_pad_query_default(pad, parent, query);
    }

    GstClockTime toRunning(int64_t us) const {
        const int64_t ns = static_cast<int64_t>(baseRunning_) + (us - basePtsUs_) * 1000;
        return static_cast<GstClockTime>(std::max<int64_t>(ns, 0));
    }

    void push(GstPad* pad, GstBuffer* buf) {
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

    void audioLoop() {
        SrcImpl* s = self_->impl;
        while (!s->stopping.load() && !done_.load()) {
            if (finishing_.load()) {
                if (padsReady_.load(std::memory_order_acquire) && self_->audioPad != nullptr) {
                    flushPending();
                    gst_pad_push_event(self_->audioPad, gst_event_new_eos());
                }
                return;
            }
            if (pollAudio()) continue;
            if (avCheckAudioBuf(idx_) > 0) {
                // Held back for the jitter depth: no event marks the next arrival.
                g_usleep(kAudioHeldWaitUs);
            } else {
                avWaitEvents(idx_, AV_EVENT_AUDIO, kIdleWaitMaxMs);
            }
        }
    }

    bool pollAudio() {
        bool progressed = false;
        for (int i = 0; i < kAudioPerPass && !done_.load(); ++i) {
            const int waiting = avCheckAudioBuf(idx_);
            if (waiting <= 0 || (waiting <= static_cast<int>(st_.audioDepth) && !endSeen_.load())) {
                break;
            }
            uint8_t data[vidtools::kAudioPacketMax];
            uint8_t block[vidtools::kAudioInfoSize];
            uint32_t frmNo = 0;
            const int rc = avRecvAudioData(idx_, reinterpret_cast<char*>(data), sizeof data,
                                           reinterpret_cast<char*>(block), sizeof block, &frmNo);
            if (rc == AV_ER_NO_DATA_YET) break;
            progressed = true;
            if (rc < 0) {
                if (closing(rc)) {
                    closed(rc);
                    break;
                }
                nextAudio_.store(frmNo + 1);
                audioDiscont_ = true;
                continue;
            }
            nextAudio_.store(frmNo + 1);
            vidtools::AudioInfo info;
            if (!vidtools::decodeAudioInfo(block, sizeof block, info) ||
                info.dataSize != static_cast<uint32_t>(rc) ||
                vidtools::crc32(data, static_cast<size_t>(rc)) != info.crc) {
                audioDiscont_ = true;
                continue;
            }
            const bool discont = audioDiscont_;
            audioDiscont_ = false;
            if (!padsReady_.load(std::memory_order_acquire)) {
                // Kept until the first key frame makes the pads.
                if (pending_.size() >= kPendingAudioMax) pending_.pop_front();
                pending_.push_back({std::vector<uint8_t>(data, data + rc), info.ptsUs, discont});
                continue;
            }
            flushPending();
            pushAudio(data, static_cast<size_t>(rc), info.ptsUs, discont);
        }
        return progressed;
    }

    void flushPending() {
        for (const PendingAudio& a : pending_) {
            if (a.ptsUs + kPendingAudioWindowUs >= basePtsUs_) {
                pushAudio(a.data.data(), a.data.size(), a.ptsUs, a.discont);
            }
        }
        pending_.clear();
    }

    void pushAudio(const uint8_t* data, size_t size, int64_t ptsUs, bool discont) {
        if (self_->audioPad == nullptr || done_.load()) return;
        GstBuffer* buf = bytes_buffer(data, size);
        GST_BUFFER_PTS(buf) = toRunning(ptsUs);
        if (discont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
        push(self_->audioPad, buf);
    }

    bool pollControl() {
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

    void postStats() {
        AVChannelStats s{};
        s.size = sizeof s;
        if (avGetChannelStats(idx_, &s) != 0) return;
        GstStructure* st = gst_structure_new(
            "vidlane-stats", "video-frames-delivered", G_TYPE_UINT64, s.videoFramesDelivered,
            "video-frames-lost", G_TYPE_UINT64, s.videoFramesLost, "video-frames-incomplete",
            G_TYPE_UINT64, s.videoFramesIncomplete, "video-frames-pushed", G_TYPE_UINT64,
            framesPushed_.load(), "video-frames-corrupt", G_TYPE_UINT64, corrupt_.load(),
            "key-frame-requests", G_TYPE_UINT64, keyRequests_.load(), "packets-received",
            G_TYPE_UINT64, s.packetsReceived, "bytes-received", G_TYPE_UINT64, s.bytesReceived,
            "packets-dropped", G_TYPE_UINT64,
            s.droppedQueueFull + s.droppedStale + s.droppedMalformed + s.droppedOther,
            "audio-frames-received", G_TYPE_UINT64, s.audioFramesReceived, "audio-resend-requested",
            G_TYPE_UINT64, s.audioResendRequested, "audio-frames-resent", G_TYPE_UINT64,
            s.audioFramesResent, "audio-frames-lost", G_TYPE_UINT64, s.audioFramesLost,
            "ioctrl-received", G_TYPE_UINT64, s.ioctrlReceived, "rtt-ms", G_TYPE_UINT64,
            s.lastRttMs, "chunks-recovered", G_TYPE_UINT64, s.chunksRecovered, "frames-repaired",
            G_TYPE_UINT64, s.framesRepaired, "recovery-agreed", G_TYPE_UINT64,
            static_cast<guint64>(self_->impl->recoveryAgreed.load() ? 1 : 0), nullptr);
        gst_element_post_message(GST_ELEMENT(self_),
                                 gst_message_new_element(GST_OBJECT(self_), st));
    }

    GstVidlaneSrc* self_;
    int idx_;
    const Settings st_;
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

// Connects and logs in on the calling thread, the state change's: a refusal then
// fails the state change itself, which no application can miss, rather than
// reaching it from another thread while it may not yet listen for errors. True
// once logged in (s->sid and s->idx set); otherwise the error is posted and
// nothing is left open.
static bool vidlane_src_open(GstVidlaneSrc* self, const Settings& st) {
    SrcImpl* s = self->impl;
    int sid = -1;
    vls_udp_options co;
    vls_udp_options_init(&co);
    co.passphrase = s->passphrase.get();
    const bool encrypted = co.passphrase != nullptr;
    const int crc = vls_udp_connect_opts(st.host.c_str(), static_cast<unsigned short>(st.port),
                                         kConnectTimeoutMs, &co, &sid);
    s->passphrase.wipe();
    if (crc < 0) {
        if (crc == VLS_ER_PASSPHRASE || crc == VLS_ER_ENCRYPTION_MISMATCH) {
            GST_ELEMENT_ERROR(
                self, RESOURCE, NOT_AUTHORIZED,
                ("The camera at %s:%u refused the session: %s", st.host.c_str(), st.port,
                 crc == VLS_ER_PASSPHRASE ? "wrong passphrase (check passphrase-file)"
                 : encrypted ? "the camera does not encrypt (unset passphrase-file, or give "
                               "the camera one)"
                             : "the camera encrypts its sessions (set passphrase-file)"),
                ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else if (crc == VLS_ER_NO_ENCRYPTION) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("Cannot reach the camera at %s:%u encrypted: the transport is "
                               "built without encryption (unset passphrase-file, or build it "
                               "with libsodium)",
                               st.host.c_str(), st.port),
                              ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else if (crc == VLS_ER_KDF_PARAMS) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED,
                              ("The camera at %s:%u asks for a passphrase cost this source does "
                               "not accept: %s",
                               st.host.c_str(), st.port, vls_strerror(crc)),
                              ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("Cannot reach the camera at %s:%u", st.host.c_str(), st.port),
                              ("vls_udp_connect: %s", vidtools::resultText(crc).c_str()));
        }
        return false;
    }
    std::string err;
    if (!vidgst::applyLoss(sid, st.lossPct, st.seed, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        vls_close(sid);
        return false;
    }
    uint32_t tag = 0;
    // Recovery is chosen for this channel alone, before the login offers it.
    int idx = avPresetChannelRecovery(sid, 0, st.recovery ? 1 : 0);
    if (idx == 0) {
        idx = avClientStart(sid, st.account.c_str(), s->password.c_str(), st.loginTimeout, &tag, 0);
    }
    if (idx < 0) {
        if (idx == AV_ER_LOGIN_REJECTED) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED,
                              ("The camera at %s:%u refused the login: wrong account or password",
                               st.host.c_str(), st.port),
                              ("avClientStart: %s", vidtools::resultText(idx).c_str()));
        } else {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("No login at the camera at %s:%u", st.host.c_str(), st.port),
                              ("avClientStart: %s", vidtools::resultText(idx).c_str()));
        }
        vls_close(sid);
        return false;
    }
    GST_INFO_OBJECT(self, "logged in to %s:%u, camera tag 0x%x", st.host.c_str(), st.port, tag);
    int agreed = 0;
    avGetChannelRecovery(idx, nullptr, &agreed);
    s->recoveryAgreed.store(agreed != 0);
    if (st.latencyBudgetMs != 0) {
        if (const int rc = avSetLatencyBudget(idx, st.latencyBudgetMs); rc < 0) {
            GST_WARNING_OBJECT(self, "cannot set the latency budget: %s",
                               vidtools::resultText(rc).c_str());
        }
    }
    s->sid = sid;
    s->idx = idx;
    return true;
}

// EOS sent to the element (gst-launch-1.0 -e on Ctrl-C, an application ending a
// recording) ends the stream from the pads' own threads, like the camera's end.
static gboolean vidlane_src_send_event(GstElement* element, GstEvent* event) {
    auto* self = GST_VIDLANE_SRC(element);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        self->impl->eosRequested.store(true);
        gst_event_unref(event);
        return TRUE;
    }
    return GST_ELEMENT_CLASS(gst_vidlane_src_parent_class)->send_event(element, event);
}

// READY to PAUSED: checks the settings, then connects and logs in. False (the
// error posted) fails the state change.
static bool vidlane_src_start(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    Settings st;
    {
        std::lock_guard<std::mutex> lock(s->settingsMu);
        st = s->settings;
    }
    std::string err;
    if (st.port == 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Set the camera's port"), (nullptr));
        return false;
    }
    if (!vidgst::resolvePassword(st.account, st.password, st.passwordFile, s->password, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (!st.passphraseFile.empty() && !s->passphrase.load(st.passphraseFile, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (!vidgst::acquireLibrary(err)) {
        s->passphrase.wipe();
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (st.receiveLimitKb > 0) avClientSetMaxBufSize(static_cast<int>(st.receiveLimitKb));
    self->latencyNs.store(guint64{st.latencyMs} * GST_MSECOND);
    s->stopping.store(false);
    s->eosRequested.store(false);
    s->recoveryAgreed.store(false);
    if (!vidlane_src_open(self, st)) {
        vidgst::releaseLibrary();
        return false;
    }
    s->libraryHeld = true;
    s->active = st;
    return true;
}

// PAUSED to PLAYING, the first time: the channel is read from now on. Whatever
// the worker posts (a busy camera, one that went away) comes after the
// application asked for PLAYING, so after it was ready to hear of it.
static void vidlane_src_run(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    if (!s->libraryHeld || s->worker.joinable()) return;
    s->worker = std::thread([self] {
        Receiver rx(self, self->impl->idx, self->impl->active);
        rx.run();
    });
}

static void vidlane_src_stop(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    s->stopping.store(true);
    if (s->worker.joinable()) s->worker.join();
    if (s->libraryHeld) {
        avClientStop(s->idx);
        vls_close(s->sid);
        s->sid = -1;
        s->idx = -1;
        vidgst::releaseLibrary();
    }
    s->libraryHeld = false;
}

static void vidlane_src_remove_pads(GstVidlaneSrc* self) {
    for (GstPad** pad : {&self->videoPad, &self->audioPad}) {
        if (*pad == nullptr) continue;
        gst_flow_combiner_remove_pad(self->flows, *pad);
        gst_element_remove_pad(GST_ELEMENT(self), *pad);
        *pad = nullptr;
    }
}

// Told first, then the pads are deactivated by the parent class, which releases
// a push blocked downstream, then the threads are joined.
const vidgst::StateStep kStateSteps[] = {
    {GST_STATE_CHANGE_READY_TO_PAUSED,
     [](GstElement* e) { return vidlane_src_start(GST_VIDLANE_SRC(e)); }, nullptr},
    {GST_STATE_CHANGE_PAUSED_TO_PLAYING, nullptr,
     [](GstElement* e, GstStateChangeReturn ret) {
         if (ret != GST_STATE_CHANGE_FAILURE) vidlane_src_run(GST_VIDLANE_SRC(e));
     }},
    {GST_STATE_CHANGE_PAUSED_TO_READY,
     [](GstElement* e) {
         GST_VIDLANE_SRC(e)->impl->stopping.store(true);
         return true;
     },
     [](GstElement* e, GstStateChangeReturn) {
         vidlane_src_stop(GST_VIDLANE_SRC(e));
         vidlane_src_remove_pads(GST_VIDLANE_SRC(e));
     }},
};

static GstStateChangeReturn vidlane_src_change_state(GstElement* element,
                                                     GstStateChange transition) {
    return vidgst::changeState(element, transition, GST_ELEMENT_CLASS(gst_vidlane_src_parent_class),
                               kStateSteps, GST_STATE_CHANGE_NO_PREROLL);
}

using vidgst::kReadOnly;
using vidgst::kReadWrite;
using vidgst::kWriteOnly;

// In the order they are installed: a property's id is its place from 1 on.
const vidgst::Property<Settings> kProperties[] = {
    {[] { return g_param_spec_string("host", "Host", "Camera address", "127.0.0.1", kReadWrite); },
     &Settings::host},
    {[] {
         return g_param_spec_uint("port", "Port", "Camera's UDP port (required)", 0, 65535, 0,
                                  kReadWrite);
     },
     &Settings::port},
    {[] {
         return g_param_spec_string("account", "Account", "Account to log in with", "admin",
                                    kReadWrite);
     },
     &Settings::account},
    {[] {
         return g_param_spec_string(
             "password", "Password",
             "Password to log in with (write-only; visible in a process list when given on a "
             "command line: prefer password-file)",
             nullptr, kWriteOnly);
     },
     &Settings::password},
    {[] {
         return g_param_spec_string("password-file", "Password file",
                                    "File whose first line is the password", nullptr, kReadWrite);
     },
     &Settings::passwordFile},
    {[] {
         return g_param_spec_string("passphrase-file", "Passphrase file",
                                    "Encrypt the session with the passphrase in this file "
                                    "(10 to 1024 bytes, one trailing newline dropped; write-only)",
                                    nullptr, kWriteOnly);
     },
     &Settings::passphraseFile},
    {[] {
         return g_param_spec_uint("login-timeout", "Login timeout",
                                  "Seconds to keep trying to log in", 1, 3600, 10, kReadWrite);
     },
     &Settings::loginTimeout},
    {[] {
         return g_param_spec_uint("receive-limit", "Receive limit",
                                  "Video receive-queue limit in KB; 0 keeps the library's (1024). "
                                  "The library keeps one limit for the whole process",
                                  0, 1 << 20, 0, kReadWrite);
     },
     &Settings::receiveLimitKb},
    {[] {
         return g_param_spec_uint("audio-depth", "Audio depth",
                                  "Audio frames held back so that resent ones can fill gaps", 0, 64,
                                  2, kReadWrite);
     },
     &Settings::audioDepth},
    {[] {
         return g_param_spec_uint("latency", "Latency",
                                  "Latency reported to the pipeline in ms: room for network "
                                  "jitter before synchronised sinks play a frame",
                                  0, 10000, 50, kReadWrite);
     },
     &Settings::latencyMs},
    {[] {
         return g_param_spec_double(
             "simulate-loss", "Simulate loss",
             "Percentage of the datagrams sent to the camera dropped on purpose (testing)", 0.0,
             100.0, 0.0, kReadWrite);
     },
     &Settings::lossPct},
    {[] {
         return g_param_spec_uint64("simulate-seed", "Simulate seed", "Seed of the simulated loss",
                                    0, G_MAXUINT64, 1, kReadWrite);
     },
     &Settings::seed},
    {[] {
         return g_param_spec_boolean("recovery", "Recovery",
                                     "Offer the camera video chunk recovery at login: lost chunks "
                                     "are asked for again within the latency budget",
                                     TRUE, kReadWrite);
     },
     &Settings::recovery},
    {[] {
         return g_param_spec_uint("latency-budget", "Latency budget",
                                  "How long in ms an incomplete frame waits for its missing "
                                  "chunks after its transmission ended; 0 derives it from the "
                                  "round trip",
                                  0, 2000, 0, kReadWrite);
     },
     &Settings::latencyBudgetMs},
    {[] {
         return g_param_spec_boolean(
             "recovery-agreed", "Recovery agreed",
             "Whether recovery runs: offered and agreed by the camera at login", FALSE, kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         g_value_set_boolean(v, GST_VIDLANE_SRC(o)->impl->recoveryAgreed.load() ? TRUE : FALSE);
     }},
};

static void vidlane_src_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec) {
    SrcImpl* s = GST_VIDLANE_SRC(object)->impl;
    vidgst::setProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SrcImpl* s = GST_VIDLANE_SRC(object)->impl;
    vidgst::getProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_src_finalize(GObject* object) {
    auto* self = GST_VIDLANE_SRC(object);
    gst_flow_combiner_free(self->flows);
    delete self->impl;
    self->impl = nullptr;
    G_OBJECT_CLASS(gst_vidlane_src_parent_class)->finalize(object);
}

static void gst_vidlane_src_class_init(GstVidlaneSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gobject->set_property = vidlane_src_set_property;
    gobject->get_property = vidlane_src_get_property;
    gobject->finalize = vidlane_src_finalize;
    vidgst::installProperties(gobject, kProperties);

    gst_element_class_add_static_pad_template(element, &video_template);
    gst_element_class_add_static_pad_template(element, &audio_template);
    gst_element_class_set_static_metadata(element, "Vidlane source", "Source/Network",
                                          "Receives video and audio from a Vidlane camera over UDP",
                                          "Vidlane developers");
    element->change_state = vidlane_src_change_state;
    element->send_event = vidlane_src_send_event;
    GST_DEBUG_CATEGORY_INIT(vidlane_src_debug, "vidlanesrc", 0, "Vidlane source");
}

static void gst_vidlane_src_init(GstVidlaneSrc* self) {
    self->impl = new SrcImpl();
    self->videoPad = nullptr;
    self->audioPad = nullptr;
    self->flows = gst_flow_combiner_new();
    self->latencyNs.store(50 * GST_MSECOND);
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
