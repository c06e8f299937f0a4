// What vidlanesink's pads do on their streaming threads: caps and tags become the
// stream's description and pacing, buffers become packets pushed into the camera
// hub, and the end of both streams ends it for every viewer.
#include <gst/audio/audio.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "vidlanesink_private.hpp"
#include "wire/avc.hpp"

#define GST_CAT_DEFAULT vidlane_sink_debug

using namespace vidgst;
using vidtools::AudioCodec;
using vidtools::MediaPacket;
using vidtools::VideoCodec;

namespace {

constexpr gint64 kAudioCapsWaitUs = 2000000;
constexpr gint64 kKeyAskIntervalUs = 1000000;

// ts on the pad's running time, in microseconds; 0 when it has none.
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

// A video buffer: a frame for every viewer once the stream is described; before,
// it is dropped and the encoder asked for a key frame.
GstFlowReturn vidlane_sink_video_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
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

// An audio buffer: one packet for every viewer (PCM cut to fit) once the first
// key frame has described the stream.
GstFlowReturn vidlane_sink_audio_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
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

// The video pad's caps become the description's video.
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

// The bytes of a buffer held in v; none when v holds none.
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

// The audio pad's caps become the description's audio; false for caps that do
// not describe it.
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

// Once every pad has had its EOS: ends the stream for the viewers, then posts EOS.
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

// Both pads' events: caps, the encoder's bit rate, EOS and the flush that undoes it.
gboolean vidlane_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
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
