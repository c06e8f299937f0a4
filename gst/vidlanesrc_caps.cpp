/*
 * Turns the camera's stream description into the caps of the source's two pads. The video and
 * audio builders are independent, keep no state and return new caps that the caller owns. Codec
 * setup bytes from the description are copied into buffers, which the caps then hold by their own
 * references, so the local ones are dropped here. The media types have to stay within the pad
 * templates in vidlanesrc.cpp.
 */
#include "vidlanesrc_caps.hpp"

#include <gst/audio/audio.h>

#include <algorithm>

namespace vidgst {

using vidtools::AudioCodec;
using vidtools::VideoCodec;

// The copy matters to pushAudio, whose bytes may lie in pollAudio's stack array and are gone
// before a downstream queue is done with the buffer. The caller owns the result.
GstBuffer* bytes_buffer(const uint8_t* p, size_t n) {
    return gst_buffer_new_memdup(p, n);
}

GstCaps* video_caps(const vidtools::StreamDesc& d, bool annexB) {
    const bool h265 = d.video == VideoCodec::H265;
    GstCaps* caps = gst_caps_new_simple(h265 ? "video/x-h265" : "video/x-h264", "alignment",
                                        G_TYPE_STRING, "au", "stream-format", G_TYPE_STRING,
                                        annexB ? "byte-stream" : (h265 ? "hvc1" : "avc"), nullptr);
    // An unknown size is left out rather than announced as 0, so downstream can still take it from
    // the bitstream.
    if (d.width > 0 && d.height > 0) {
        gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<int>(d.width), "height",
                            G_TYPE_INT, static_cast<int>(d.height), nullptr);
    }
    // Length-prefixed streams need the parameter sets and the length size out of band. A
    // byte-stream carries its parameter sets among the frames, so it gets no codec_data.
    if (!annexB && !d.videoExtra.empty()) {
        GstBuffer* cd = bytes_buffer(d.videoExtra.data(), d.videoExtra.size());
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
        gst_buffer_unref(cd);
    }
    return caps;
}

GstCaps* audio_caps(const vidtools::StreamDesc& d) {
    const int rate = static_cast<int>(d.sampleRate);
    // A description with 0 channels is treated as mono.
    const int channels = std::max(1, static_cast<int>(d.channels));
    GstCaps* caps = nullptr;
    switch (d.audio) {
        case AudioCodec::Opus: {
            // Byte 18 of an Opus identification header is the channel mapping family. A header
            // shorter than 19 bytes, or none, gives family 0, the plain mono or stereo layout.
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
                // The array holds its own copy by now. The value has to be unset before the
                // g_value_init below, which accepts only a cleared one.
                g_value_unset(&item);
                static const uint8_t kTags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 7, 0, 0, 0,
                                                'v', 'i', 'd', 'l', 'a', 'n', 'e', 0,   0, 0, 0};
                // An Opus stream header is a pair, identification first and comments second.
                // audioExtra supplies just the first, so a fixed second one is added.
                GstBuffer* tags = bytes_buffer(kTags, sizeof kTags);
                GST_BUFFER_FLAG_SET(tags, GST_BUFFER_FLAG_HEADER);
                g_value_init(&item, GST_TYPE_BUFFER);
                gst_value_set_buffer(&item, tags);
                gst_value_array_append_value(&array, &item);
                g_value_unset(&item);
                // Moves the array into the caps, so it must not be unset here; the two buffers
                // still have the local references to drop.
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
            // Raw AAC frames have no header of their own, so a decoder learns the configuration
            // from codec_data.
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
            // Raw audio caps need a channel mask above two channels; mono and stereo are
            // understood without one. For 6 channels this gives the usual 5.1 layout.
            if (channels > 2) {
                gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK,
                                    gst_audio_channel_get_fallback_mask(channels), nullptr);
            }
            break;
        case AudioCodec::None:
            break;
    }
    // Still null when the stream has no audio, so callers have to check before using it.
    return caps;
}

}  // namespace vidgst
