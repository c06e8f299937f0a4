// vidlanesink: serves encoded video and audio to viewers over UDP through the
// camera program's own serving of many viewers: each viewer logs in on a session
// of its own and is fed by a ViewerFeed of the tools' CameraHub, which the pads
// push into.
#include "vidlanesink.h"

#include <gst/audio/audio.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.hpp"
#include "properties.hpp"
#include "state_change.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "wire/avc.hpp"
#include "wire/camera_hub.hpp"
#include "wire/frame_info.hpp"
#include "wire/util.hpp"
#include "wire/viewer_login.hpp"

GST_DEBUG_CATEGORY_STATIC(vidlane_sink_debug);
#define GST_CAT_DEFAULT vidlane_sink_debug

using namespace vidgst;
using vidtools::AudioCodec;
using vidtools::MediaPacket;
using vidtools::VideoCodec;

namespace {

constexpr int kAcceptPollMs = 200;
constexpr int kDrainWaitMs = 15000;
// How long viewers that have the end of stream get to read the rest and leave:
// closing the channel earlier cuts off what a viewer has not read yet.
constexpr int kLeaveWaitMs = 5000;
constexpr gint64 kAudioCapsWaitUs = 2000000;
constexpr gint64 kKeyAskIntervalUs = 1000000;
// Sessions beyond the viewers: logins in progress and viewers being refused.
constexpr guint kSpareSessions = 4;

struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
};

struct Settings : vidgst::SessionSettings {
    std::string listenAddress = "0.0.0.0";
    guint maxViewers = 4;
    guint loginTimeout = 30;
    guint sendQueueKb = 0;
    bool defaultPacing = false;
};

}  // namespace

struct SinkImpl {
    std::mutex settingsMu;
    Settings settings;     // guarded by settingsMu
    Settings running;      // copied at start, read-only while running
    std::string password;  // resolved at start, read-only while running

    int listener = -1;
    std::atomic<guint> boundPort{0};
    bool libraryHeld = false;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::list<Session> sessions;  // accept thread, then stop once it is joined

    // From READY to NULL; the pads only push while it is there.
    std::mutex hubMu;
    std::shared_ptr<vidtools::CameraHub> hub;  // guarded by hubMu

    std::mutex descMu;
    vidtools::StreamDesc desc;           // guarded by descMu
    bool videoCaps = false;              // guarded by descMu
    bool audioCaps = false;              // guarded by descMu
    gint64 firstVideoUs = 0;             // guarded by descMu
    std::atomic<bool> described{false};  // the hub has a complete description
    std::atomic<bool> keyWanted{false};
    std::atomic<gint64> lastKeyAskUs{0};  // video streaming thread only
    std::atomic<bool> videoEos{false};
    std::atomic<bool> audioEos{false};
    std::atomic<bool> eosPosted{false};
    std::atomic<uint64_t> audioTooLarge{0};
    std::atomic<uint64_t> videoBitRate{0};  // from the pads' tags, bits per second
    std::atomic<uint64_t> audioBitRate{0};

    std::shared_ptr<vidtools::CameraHub> currentHub() {
        std::lock_guard<std::mutex> lock(hubMu);
        return hub;
    }
};

struct _GstVidlaneSink {
    GstElement parent;
    GstPad* videoPad;
    GstPad* audioPad;  // request pad, null until asked for
    SinkImpl* impl;
};

G_DEFINE_TYPE(GstVidlaneSink, gst_vidlane_sink, GST_TYPE_ELEMENT)

static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au; "
                    "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au"));

static GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SINK, GST_PAD_REQUEST,
    GST_STATIC_CAPS("audio/x-opus, channel-mapping-family=(int)[0, 1]; "
                    "audio/mpeg, mpegversion=(int)4, stream-format=(string)raw; "
                    "audio/x-raw, format=(string)S16LE, layout=(string)interleaved"));

namespace {

int64_t runningUs(GstPad* pad, GstClockTime ts) {
    if (!GST_CLOCK_TIME_IS_VALID(ts)) return 0;
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* s = nullptr;
        gst_event_parse_segment(ev, &s);
        gst_segment_copy_into(s, &seg);
        gst_event_unref(ev);
    }
    const GstClockTime rt = gst_segment_to_running_time(&seg, GST_FORMAT_TIME, ts);
    return GST_CLOCK_TIME_IS_VALID(rt) ? static_cast<int64_t>(rt / 1000) : 0;
}

}  // namespace

// One accepted session, from login to the viewer leaving.
static void session_main(GstVidlaneSink* self, int sid) {
    SinkImpl* s = self->impl;
    const Settings& st = s->running;
    std::string err;
    if (!applyLoss(sid, st.lossPct, st.seed * 1000003u + static_cast<uint64_t>(sid), err)) {
        GST_WARNING_OBJECT(self, "%s", err.c_str());
        vls_close(sid);
        return;
    }
    // Off, the channel does not agree to recovery at login: the viewer knows it
    // gets no answers and settles its frames as without recovery.
    int idx = avPresetChannelRecovery(sid, 0, st.recovery ? 1 : 0);
    if (idx == 0) {
        idx = vidtools::startViewerChannel(sid, st.account, s->password, st.loginTimeout,
                                           s->stopping);
    }
    if (idx < 0) {
        if (!s->stopping.load()) {
            GST_WARNING_OBJECT(self, "a viewer did not log in: %s",
                               vidtools::resultText(idx).c_str());
        }
        vls_close(sid);
        return;
    }
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    std::shared_ptr<vidtools::ViewerFeed> feed = hub ? hub->attach(idx) : nullptr;
    if (!feed && hub && !hub->ended()) {
        GST_WARNING_OBJECT(self, "refusing a viewer: camera busy: %u viewers (max-viewers)",
                           st.maxViewers);
        vidtools::refuseBusy(idx, st.maxViewers);
    } else if (feed) {
        GST_INFO_OBJECT(self, "viewer logged in on channel %d", idx);
        const int rc = feed->wait();
        GST_INFO_OBJECT(self, "viewer on channel %d left: %s", idx,
                        rc == 0   ? "end of stream"
                        : rc == 1 ? "sink stopping"
                                  : vidtools::resultText(rc).c_str());
        feed->release();
    }
    avServStop(idx);
    vls_close(sid);
}

static void accept_main(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    const guint sessionLimit =
        std::min<guint>(s->running.maxViewers + kSpareSessions, vidgst::kLibraryChannels);
    while (!s->stopping.load()) {
        s->sessions.remove_if([](Session& t) {
            if (!t.done.load()) return false;
            t.thread.join();
            return true;
        });
        int sid = -1;
        const int rc = vls_udp_accept(s->listener, kAcceptPollMs, &sid);
        if (rc == VLS_ER_TIMEOUT) continue;
        if (rc < 0) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot accept viewers any more"),
                              ("vls_udp_accept: %s", vidtools::resultText(rc).c_str()));
            return;
        }
        if (s->sessions.size() >= sessionLimit) {
            // Every channel is taken by viewers and logins in progress.
            vls_close(sid);
            continue;
        }
        Session& t = s->sessions.emplace_back();
        t.thread = std::thread([self, &t, sid] {
            session_main(self, sid);
            t.done.store(true);
        });
    }
}

static bool vidlane_sink_start(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    {
        std::lock_guard<std::mutex> lock(s->settingsMu);
        s->running = s->settings;
    }
    const Settings& st = s->running;
    std::string err;
    if (!resolvePassword(st.account, st.password, st.passwordFile, s->password, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (!acquireLibrary(err)) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", err.c_str()), (nullptr));
        return false;
    }
    s->libraryHeld = true;
    if (st.sendQueueKb > 0) avServSetMaxBufSize(static_cast<int>(st.sendQueueKb));
    vidtools::Passphrase passphrase;
    if (!st.passphraseFile.empty() && !passphrase.load(st.passphraseFile, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        releaseLibrary();
        s->libraryHeld = false;
        return false;
    }
    vls_udp_options lo;
    vls_udp_options_init(&lo);
    lo.passphrase = passphrase.get();
    unsigned short bound = 0;
    const int rc = vls_udp_listener_open_opts(st.listenAddress.c_str(),
                                              static_cast<unsigned short>(st.port), &lo,
                                              &s->listener, &bound);
    // The listener has derived its key from it.
    passphrase.wipe();
    if (rc == VLS_ER_NO_ENCRYPTION) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Cannot listen encrypted on %s:%u: the transport is built without "
                           "encryption (unset passphrase-file, or build it with libsodium)",
                           st.listenAddress.c_str(), st.port),
                          ("%s", vidtools::resultText(rc).c_str()));
    } else if (rc < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE,
                          ("Cannot listen on %s:%u", st.listenAddress.c_str(), st.port),
                          ("%s", vidtools::resultText(rc).c_str()));
    }
    if (rc < 0) {
        s->listener = -1;
        releaseLibrary();
        s->libraryHeld = false;
        return false;
    }
    vidtools::HubOptions ho;
    ho.maxViewers = st.maxViewers;
    // The encoder upstream makes a key frame for a viewer that joins.
    ho.live = true;
    {
        std::lock_guard<std::mutex> lock(s->hubMu);
        s->hub = std::make_shared<vidtools::CameraHub>(ho, [s] { s->keyWanted.store(true); });
        if (!st.defaultPacing) s->hub->setSendRate(vidtools::sendRateFor(0));
    }
    s->videoBitRate.store(0);
    s->audioBitRate.store(0);
    s->boundPort.store(bound);
    GST_INFO_OBJECT(self, "listening on %s:%u", st.listenAddress.c_str(), bound);
    s->stopping.store(false);
    s->eosPosted.store(false);
    s->videoEos.store(false);
    s->audioEos.store(false);
    s->described.store(false);
    s->acceptThread = std::thread(accept_main, self);
    g_object_notify(G_OBJECT(self), "bound-port");
    return true;
}

static void vidlane_sink_stop(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    s->stopping.store(true);
    if (s->acceptThread.joinable()) s->acceptThread.join();
    // Feeds stop at once; a viewer still logging in gives up through stopping.
    if (const auto hub = s->currentHub()) hub->end(false);
    for (Session& t : s->sessions) t.thread.join();
    s->sessions.clear();
    {
        std::lock_guard<std::mutex> lock(s->hubMu);
        s->hub.reset();
    }
    if (s->listener >= 0) vls_udp_listener_close(s->listener);
    s->listener = -1;
    s->boundPort.store(0);
    if (s->libraryHeld) releaseLibrary();
    s->libraryHeld = false;
    std::lock_guard<std::mutex> lock(s->descMu);
    s->desc = vidtools::StreamDesc{};
    s->videoCaps = false;
    s->audioCaps = false;
    s->firstVideoUs = 0;
}

// Frames go to viewers only once the stream description is complete: audio caps
// are awaited briefly when an audio pad exists, so that the first key frame
// describes both streams.
static bool desc_ready(GstVidlaneSink* self, vidtools::StreamDesc& out) {
    SinkImpl* s = self->impl;
    GST_OBJECT_LOCK(self);
    const bool wantAudio = self->audioPad != nullptr;
    GST_OBJECT_UNLOCK(self);
    std::lock_guard<std::mutex> lock(s->descMu);
    if (!s->videoCaps) return false;
    if (s->firstVideoUs == 0) s->firstVideoUs = g_get_monotonic_time();
    if (wantAudio && !s->audioCaps && g_get_monotonic_time() - s->firstVideoUs < kAudioCapsWaitUs) {
        return false;
    }
    out = s->desc;
    return true;
}

static GstFlowReturn vidlane_sink_video_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
    auto* self = GST_VIDLANE_SINK(parent);
    SinkImpl* s = self->impl;
    if (s->keyWanted.exchange(false)) {
        gst_pad_push_event(
            pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    GstMapInfo map;
    if (!hub || !gst_buffer_map(buf, &map, GST_MAP_READ)) {
        gst_buffer_unref(buf);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot read a video buffer"), (nullptr));
        return GST_FLOW_ERROR;
    }
    const bool key = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (key) {
        // Start-code separated parameter sets: a Matroska writer given these
        // rewrites byte-stream frames into the length-prefixed form it stores.
        std::lock_guard<std::mutex> lock(s->descMu);
        std::vector<uint8_t> ps = vidtools::annexBParameterSets(s->desc.video, map.data, map.size);
        if (!ps.empty()) s->desc.videoExtra = std::move(ps);
    }
    vidtools::StreamDesc desc;
    if (!desc_ready(self, desc) || (!key && !s->described.load())) {
        // Encoders answer each request with a key frame: not one per frame.
        const gint64 now = g_get_monotonic_time();
        if (key || now - s->lastKeyAskUs.load() > kKeyAskIntervalUs) {
            s->lastKeyAskUs.store(now);
            s->keyWanted.store(true);
        }
        gst_buffer_unmap(buf, &map);
        gst_buffer_unref(buf);
        return GST_FLOW_OK;
    }
    if (key) {
        hub->setDesc(std::make_shared<const vidtools::StreamDesc>(std::move(desc)));
        s->described.store(true);
    }
    MediaPacket m;
    m.kind = MediaPacket::Kind::Video;
    m.key = key;
    m.data.assign(map.data, map.data + map.size);
    m.ptsUs = runningUs(pad, GST_BUFFER_PTS(buf));
    m.dtsUs = GST_BUFFER_DTS_IS_VALID(buf) ? runningUs(pad, GST_BUFFER_DTS(buf)) : m.ptsUs;
    gst_buffer_unmap(buf, &map);
    gst_buffer_unref(buf);
    hub->push(std::move(m));
    return GST_FLOW_OK;
}

static GstFlowReturn vidlane_sink_audio_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
    auto* self = GST_VIDLANE_SINK(parent);
    SinkImpl* s = self->impl;
    AudioCodec codec;
    uint32_t rate;
    uint8_t channels;
    {
        std::lock_guard<std::mutex> lock(s->descMu);
        codec = s->desc.audio;
        rate = s->desc.sampleRate;
        channels = s->desc.channels;
    }
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    GstMapInfo map;
    // Audio waits for the description the first key frame gives the viewers.
    if (!hub || codec == AudioCodec::None || !s->described.load() ||
        !gst_buffer_map(buf, &map, GST_MAP_READ)) {
        gst_buffer_unref(buf);
        return GST_FLOW_OK;
    }
    const int64_t ptsUs = runningUs(pad, GST_BUFFER_PTS(buf));
    auto pushPiece = [&](const uint8_t* data, size_t size, int64_t at) {
        MediaPacket m;
        m.kind = MediaPacket::Kind::Audio;
        m.data.assign(data, data + size);
        m.ptsUs = m.dtsUs = at;
        hub->push(std::move(m));
    };
    if (codec == AudioCodec::PcmS16le) {
        // PCM is cut at sample boundaries so that each piece fits one packet.
        const size_t frameBytes = size_t{2} * std::max<uint8_t>(channels, 1);
        const size_t piece = vidtools::kAudioDataMax / frameBytes * frameBytes;
        for (size_t off = 0; off < map.size; off += piece) {
            const size_t n = std::min(piece, map.size - off);
            const int64_t at = ptsUs + static_cast<int64_t>(off / frameBytes) * 1000000 /
                                           std::max<uint32_t>(rate, 1);
            pushPiece(map.data + off, n, at);
        }
    } else if (map.size > vidtools::kAudioDataMax) {
        if (s->audioTooLarge.fetch_add(1) == 0) {
            GST_ELEMENT_WARNING(
                self, STREAM, ENCODE,
                ("Audio frames above %zu bytes are dropped", vidtools::kAudioDataMax),
                ("a frame of %zu bytes", map.size));
        }
    } else {
        pushPiece(map.data, map.size, ptsUs);
    }
    gst_buffer_unmap(buf, &map);
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
}

static bool set_video_caps(GstVidlaneSink* self, GstCaps* caps) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    SinkImpl* s = self->impl;
    std::lock_guard<std::mutex> lock(s->descMu);
    s->desc.video =
        gst_structure_has_name(st, "video/x-h265") ? VideoCodec::H265 : VideoCodec::H264;
    gint w = 0, h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    s->desc.width = static_cast<uint32_t>(std::max(w, 0));
    s->desc.height = static_cast<uint32_t>(std::max(h, 0));
    s->videoCaps = true;
    return true;
}

static std::vector<uint8_t> buffer_bytes(const GValue* v) {
    std::vector<uint8_t> out;
    if (v == nullptr || !GST_VALUE_HOLDS_BUFFER(v)) return out;
    GstBuffer* b = gst_value_get_buffer(v);
    GstMapInfo m;
    if (gst_buffer_map(b, &m, GST_MAP_READ)) {
        out.assign(m.data, m.data + m.size);
        gst_buffer_unmap(b, &m);
    }
    return out;
}

static bool set_audio_caps(GstVidlaneSink* self, GstCaps* caps) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    SinkImpl* s = self->impl;
    gint rate = 0, channels = 0;
    gst_structure_get_int(st, "rate", &rate);
    gst_structure_get_int(st, "channels", &channels);
    std::vector<uint8_t> extra;
    uint16_t padding = 0;
    AudioCodec codec;
    if (gst_structure_has_name(st, "audio/x-opus")) {
        codec = AudioCodec::Opus;
        const GValue* hdrs = gst_structure_get_value(st, "streamheader");
        if (hdrs != nullptr && GST_VALUE_HOLDS_ARRAY(hdrs) && gst_value_array_get_size(hdrs) > 0) {
            extra = buffer_bytes(gst_value_array_get_value(hdrs, 0));
        }
        if (extra.empty()) {
            guint32 r = 0;
            guint8 ch = 0, family = 0, streams = 0, coupled = 0;
            guint8 mapping[256];
            if (gst_codec_utils_opus_parse_caps(caps, &r, &ch, &family, &streams, &coupled,
                                                mapping)) {
                if (GstBuffer* h = gst_codec_utils_opus_create_header(r, ch, family, streams,
                                                                      coupled, mapping, 0, 0)) {
                    GstMapInfo m;
                    if (gst_buffer_map(h, &m, GST_MAP_READ)) {
                        extra.assign(m.data, m.data + m.size);
                        gst_buffer_unmap(h, &m);
                    }
                    gst_buffer_unref(h);
                }
            }
        }
        // OpusHead: the pre-skip is the little-endian 16-bit field at byte 10.
        if (extra.size() >= 12) padding = static_cast<uint16_t>(extra[10] | (extra[11] << 8));
        if (rate <= 0) rate = 48000;
    } else if (gst_structure_has_name(st, "audio/mpeg")) {
        codec = AudioCodec::AAC;
        extra = buffer_bytes(gst_structure_get_value(st, "codec_data"));
    } else {
        codec = AudioCodec::PcmS16le;
    }
    if (codec != AudioCodec::Opus && (rate <= 0 || channels <= 0)) return false;
    std::lock_guard<std::mutex> lock(s->descMu);
    s->desc.audio = codec;
    s->desc.sampleRate = static_cast<uint32_t>(rate);
    s->desc.channels = static_cast<uint8_t>(std::clamp(channels, 1, 255));
    s->desc.initialPadding = padding;
    s->desc.audioExtra = std::move(extra);
    s->audioCaps = true;
    return true;
}

// Ends the stream for every viewer: each feed drains its queue, then tells its
// viewer how many frames it was sent, so that it can tell lost frames from the
// end. The message is posted once that is out and the viewers have read the
// rest and left, or after bounded waits.
static void finish_viewers(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    if (!hub) return;
    hub->end(true);
    if (!hub->waitEndsSent(kDrainWaitMs, s->stopping)) {
        GST_INFO_OBJECT(self, "the end of stream did not reach every viewer in time");
    } else if (!hub->waitFeedsOver(kLeaveWaitMs, s->stopping)) {
        GST_INFO_OBJECT(self, "a viewer stayed connected after the end of stream");
    }
}

static void vidlane_sink_post_eos_when_done(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    GST_OBJECT_LOCK(self);
    const bool audio = self->audioPad != nullptr;
    GST_OBJECT_UNLOCK(self);
    if (!s->videoEos.load() || (audio && !s->audioEos.load())) return;
    if (s->eosPosted.exchange(true)) return;
    finish_viewers(self);
    GstMessage* msg = gst_message_new_eos(GST_OBJECT(self));
    guint32 seqnum = gst_util_seqnum_next();
    gst_message_set_seqnum(msg, seqnum);
    gst_element_post_message(GST_ELEMENT(self), msg);
}

static gboolean vidlane_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = GST_VIDLANE_SINK(parent);
    SinkImpl* s = self->impl;
    const bool video = pad == self->videoPad;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_CAPS: {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            const bool ok = video ? set_video_caps(self, caps) : set_audio_caps(self, caps);
            gst_event_unref(event);
            return ok;
        }
        case GST_EVENT_TAG: {
            // The encoder's bit rate sets the pacing; until then the rate for an
            // unknown one applies.
            GstTagList* tags = nullptr;
            gst_event_parse_tag(event, &tags);
            guint rate = 0;
            if (gst_tag_list_get_uint(tags, GST_TAG_BITRATE, &rate) ||
                gst_tag_list_get_uint(tags, GST_TAG_NOMINAL_BITRATE, &rate)) {
                (video ? s->videoBitRate : s->audioBitRate).store(rate);
                const auto hub = s->currentHub();
                if (hub && !s->running.defaultPacing && s->videoBitRate.load() > 0) {
                    hub->setSendRate(
                        vidtools::sendRateFor(s->videoBitRate.load() + s->audioBitRate.load()));
                }
            }
            break;
        }
        case GST_EVENT_EOS:
            (video ? s->videoEos : s->audioEos).store(true);
            gst_event_unref(event);
            vidlane_sink_post_eos_when_done(self);
            return TRUE;
        case GST_EVENT_FLUSH_STOP:
            (video ? s->videoEos : s->audioEos).store(false);
            s->eosPosted.store(false);
            break;
        default:
            break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstPad* vidlane_sink_request_new_pad(GstElement* element, GstPadTemplate* templ,
                                            const gchar*, const GstCaps*) {
    auto* self = GST_VIDLANE_SINK(element);
    GST_OBJECT_LOCK(self);
    if (self->audioPad != nullptr) {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "there is only one audio pad");
        return nullptr;
    }
    GstPad* pad = gst_pad_new_from_template(templ, "audio");
    self->audioPad = pad;
    GST_OBJECT_UNLOCK(self);
    gst_pad_set_chain_function(pad, vidlane_sink_audio_chain);
    gst_pad_set_event_function(pad, vidlane_sink_event);
    gst_element_add_pad(element, pad);
    return pad;
}

static void vidlane_sink_release_pad(GstElement* element, GstPad* pad) {
    auto* self = GST_VIDLANE_SINK(element);
    GST_OBJECT_LOCK(self);
    if (pad == self->audioPad) self->audioPad = nullptr;
    GST_OBJECT_UNLOCK(self);
    gst_element_remove_pad(element, pad);
}

const vidgst::StateStep kStateSteps[] = {
    {GST_STATE_CHANGE_NULL_TO_READY,
     [](GstElement* e) { return vidlane_sink_start(GST_VIDLANE_SINK(e)); }, nullptr},
    {GST_STATE_CHANGE_READY_TO_NULL, nullptr,
     [](GstElement* e, GstStateChangeReturn) { vidlane_sink_stop(GST_VIDLANE_SINK(e)); }},
};

// A network sink never prerolls: viewers take whatever comes.
static GstStateChangeReturn vidlane_sink_change_state(GstElement* element,
                                                      GstStateChange transition) {
    return vidgst::changeState(element, transition,
                               GST_ELEMENT_CLASS(gst_vidlane_sink_parent_class), kStateSteps,
                               GST_STATE_CHANGE_SUCCESS);
}

// In the order they are installed: a property's id is its place from 1 on.
const vidgst::Property<Settings> kProperties[] = {
    {[] {
         return g_param_spec_string("listen-address", "Listen address",
                                    "Address to listen on for viewers", "0.0.0.0", kReadWrite);
     },
     &Settings::listenAddress},
    {[] {
         return g_param_spec_uint("port", "Port",
                                  "UDP port to listen on; 0 picks a free one (see bound-port)", 0,
                                  65535, 0, kReadWrite);
     },
     &Settings::port},
    {[] {
         return g_param_spec_uint("bound-port", "Bound port", "UDP port listened on, from READY on",
                                  0, 65535, 0, kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         g_value_set_uint(v, GST_VIDLANE_SINK(o)->impl->boundPort.load());
     }},
    {[] {
         return g_param_spec_string("account", "Account",
                                    "Account a viewer must log in with (1 to 15 characters)",
                                    "admin", kReadWrite);
     },
     &Settings::account},
    {[] {
         return g_param_spec_string(
             "password", "Password",
             "Password a viewer must give (write-only; visible in a process list when given on a "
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
         return g_param_spec_string(
             "passphrase-file", "Passphrase file",
             "Encrypt every viewer's session with the passphrase in this file (10 to 1024 bytes, "
             "one trailing newline dropped; write-only)",
             nullptr, kWriteOnly);
     },
     &Settings::passphraseFile},
    {[] {
         return g_param_spec_uint("max-viewers", "Max viewers",
                                  "Viewers served at once; a further one is turned away", 1,
                                  vidgst::kLibraryChannels, 4, kReadWrite);
     },
     &Settings::maxViewers},
    {[] {
         return g_param_spec_uint("login-timeout", "Login timeout",
                                  "Seconds a connected viewer has to log in", 1, 3600, 30,
                                  kReadWrite);
     },
     &Settings::loginTimeout},
    {[] {
         return g_param_spec_uint("send-queue-size", "Send queue size",
                                  "Video send-queue limit per viewer in KB; 0 keeps the library's "
                                  "(2048). The library keeps one limit for the whole process",
                                  0, 1 << 20, 0, kReadWrite);
     },
     &Settings::sendQueueKb},
    {[] {
         return g_param_spec_uint("viewers", "Viewers", "Viewers connected now", 0, G_MAXUINT, 0,
                                  kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         const auto hub = GST_VIDLANE_SINK(o)->impl->currentHub();
         g_value_set_uint(v, hub ? static_cast<guint>(hub->viewers()) : 0);
     }},
    {[] {
         return g_param_spec_double(
             "simulate-loss", "Simulate loss",
             "Percentage of the datagrams sent to viewers dropped on purpose (testing)", 0.0, 100.0,
             0.0, kReadWrite);
     },
     &Settings::lossPct},
    {[] {
         return g_param_spec_uint64("simulate-seed", "Simulate seed", "Seed of the simulated loss",
                                    0, G_MAXUINT64, 1, kReadWrite);
     },
     &Settings::seed},
    {[] {
         return g_param_spec_boolean(
             "default-pacing", "Default pacing",
             "Keep the library's default pauses (10 ms after every 70 packets) instead of pacing "
             "each viewer by rate: 1.5 times the bit rate the encoder tags (at least 1 MiB/s), "
             "8 MiB/s while none is known",
             FALSE, kReadWrite);
     },
     &Settings::defaultPacing},
    {[] {
         return g_param_spec_boolean("recovery", "Recovery",
                                     "Resend the video chunks viewers that agreed to recovery ask "
                                     "for again; off, their requests are ignored",
                                     TRUE, kReadWrite);
     },
     &Settings::recovery},
};

static void vidlane_sink_set_property(GObject* object, guint id, const GValue* value,
                                      GParamSpec* pspec) {
    SinkImpl* s = GST_VIDLANE_SINK(object)->impl;
    vidgst::setProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SinkImpl* s = GST_VIDLANE_SINK(object)->impl;
    vidgst::getProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_sink_finalize(GObject* object) {
    auto* self = GST_VIDLANE_SINK(object);
    delete self->impl;
    self->impl = nullptr;
    G_OBJECT_CLASS(gst_vidlane_sink_parent_class)->finalize(object);
}

static void gst_vidlane_sink_class_init(GstVidlaneSinkClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gobject->set_property = vidlane_sink_set_property;
    gobject->get_property = vidlane_sink_get_property;
    gobject->finalize = vidlane_sink_finalize;
    installProperties(gobject, kProperties);

    gst_element_class_add_static_pad_template(element, &video_template);
    gst_element_class_add_static_pad_template(element, &audio_template);
    gst_element_class_set_static_metadata(
        element, "Vidlane sink", "Sink/Network",
        "Serves encoded video and audio to Vidlane viewers over UDP", "Vidlane developers");
    element->change_state = vidlane_sink_change_state;
    element->request_new_pad = vidlane_sink_request_new_pad;
    element->release_pad = vidlane_sink_release_pad;
    GST_DEBUG_CATEGORY_INIT(vidlane_sink_debug, "vidlanesink", 0, "Vidlane sink");
}

static void gst_vidlane_sink_init(GstVidlaneSink* self) {
    self->impl = new SinkImpl();
    self->audioPad = nullptr;
    self->videoPad = gst_pad_new_from_static_template(&video_template, "video");
    gst_pad_set_chain_function(self->videoPad, vidlane_sink_video_chain);
    gst_pad_set_event_function(self->videoPad, vidlane_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->videoPad);
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
}
