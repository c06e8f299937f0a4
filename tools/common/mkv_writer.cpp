/*
 * Writes one optional video and one optional audio stream into a Matroska file through
 * libavformat. open() builds the streams from a StreamDesc and writes the header, then writeVideo
 * and writeAudio pass their frames to write(), which converts microseconds to the stream's time
 * base and keeps decoding times rising. close() writes the trailer and frees everything. The
 * format context and a single reused packet are shared by all these steps.
 */
#include "common/mkv_writer.hpp"

#include <algorithm>
#include <cstring>

#include "common/media_sources.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vidtools {

namespace {
constexpr AVRational kMicros{1, 1000000};

// Copies the codec configuration into memory that the stream's parameters own and libavformat
// later frees, hence av_mallocz instead of new. The extra zeroed bytes are the padding FFmpeg
// requires after extradata. An empty configuration is fine and leaves the fields unset.
bool setExtra(AVCodecParameters* par, const std::vector<uint8_t>& extra) {
    if (extra.empty()) return true;
    par->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, extra.data(), extra.size());
    par->extradata_size = static_cast<int>(extra.size());
    return true;
}
}  // namespace

MkvWriter::MkvWriter() = default;

// Finishes a file that was never closed, but drops the error; a caller who needs to know whether
// the trailer was written must call close() first.
MkvWriter::~MkvWriter() {
    std::string ignored;
    close(ignored);
}

bool MkvWriter::open(const std::string& path, const StreamDesc& d, std::string& err) {
    AVFormatContext* fmt = nullptr;
    int rc = avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str());
    if (rc < 0 || fmt == nullptr) {
        err = "cannot set up the Matroska writer: " + avErrorText(rc);
        return false;
    }
    // Stored before anything else can fail, so that close() or the destructor releases a
    // half-built context after an early return.
    fmt_ = fmt;
    pkt_ = av_packet_alloc();
    if (pkt_ == nullptr) return (err = "out of memory", false);
    if (d.video == VideoCodec::None && d.audio == AudioCodec::None) {
        return (err = "the stream has neither video nor audio", false);
    }
    if (d.video != VideoCodec::None) {
        AVStream* vs = avformat_new_stream(fmt, nullptr);
        if (vs == nullptr) return (err = "out of memory", false);
        vs->time_base = kMicros;
        AVCodecParameters* vp = vs->codecpar;
        vp->codec_type = AVMEDIA_TYPE_VIDEO;
        vp->codec_id = d.video == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        vp->width = static_cast<int>(d.width);
        vp->height = static_cast<int>(d.height);
        if (!setExtra(vp, d.videoExtra)) return (err = "out of memory", false);
        videoStream_ = vs->index;
    }
    if (d.audio != AudioCodec::None) {
        AVStream* as = avformat_new_stream(fmt, nullptr);
        if (as == nullptr) return (err = "out of memory", false);
        as->time_base = kMicros;
        AVCodecParameters* ap = as->codecpar;
        ap->codec_type = AVMEDIA_TYPE_AUDIO;
        ap->codec_id = d.audio == AudioCodec::AAC    ? AV_CODEC_ID_AAC
                       : d.audio == AudioCodec::Opus ? AV_CODEC_ID_OPUS
                                                     : AV_CODEC_ID_PCM_S16LE;
        ap->sample_rate = static_cast<int>(d.sampleRate);
        // A description without a channel count is treated as mono.
        av_channel_layout_default(&ap->ch_layout, d.channels > 0 ? d.channels : 1);
        ap->initial_padding = d.initialPadding;
        if (d.audio == AudioCodec::PcmS16le) {
            ap->bits_per_coded_sample = 16;
            // Bytes per sample across all channels: 2 for mono, 4 for stereo.
            ap->block_align = 2 * ap->ch_layout.nb_channels;
        }
        if (!setExtra(ap, d.audioExtra)) return (err = "out of memory", false);
        audioStream_ = as->index;
        // The file declares Opus's pre-skip as its codec delay and readers take it off
        // every time, but the writer stores the times unchanged: add it here so that
        // what is read back is the time the source gave.
        if (d.audio == AudioCodec::Opus && d.sampleRate > 0) {
            // For example, 312 samples of padding at 48000 Hz give 6500 microseconds.
            audioDelayUs_ = int64_t{d.initialPadding} * 1000000 / d.sampleRate;
        }
    }
    if ((fmt->oformat->flags & AVFMT_NOFILE) == 0) {
        rc = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            err = "cannot create " + path + ": " + avErrorText(rc);
            return false;
        }
    }
    // Times stay as the camera sent them, negative ones (audio priming, leading
    // B-frames) included: shifting them would move them against the source.
    fmt->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    // The muxer may replace the time base set on each stream here, which is why write() reads it
    // from the stream instead of assuming microseconds.
    rc = avformat_write_header(fmt, nullptr);
    if (rc < 0) {
        err = "cannot write the Matroska header: " + avErrorText(rc);
        return false;
    }
    // From here on close() must write a trailer; without a written header av_write_trailer may not
    // be called.
    headerWritten_ = true;
    return true;
}

// Frames for a stream the file does not have are dropped and reported as success, so callers need
// not check what was declared. writeAudio does the same.
bool MkvWriter::writeVideo(const uint8_t* data, size_t size, int64_t ptsUs, int64_t dtsUs, bool key,
                           std::string& err) {
    if (videoStream_ < 0) return true;
    return write(videoStream_, data, size, ptsUs, dtsUs, key, err);
}

bool MkvWriter::writeAudio(const uint8_t* data, size_t size, int64_t ptsUs, std::string& err) {
    if (audioStream_ < 0) return true;
    // Audio is passed with equal pts and dts and every packet marked as a key frame.
    return write(audioStream_, data, size, ptsUs + audioDelayUs_, ptsUs + audioDelayUs_, true, err);
}

bool MkvWriter::write(int stream, const uint8_t* data, size_t size, int64_t ptsUs, int64_t dtsUs,
                      bool key, std::string& err) {
    if (fmt_ == nullptr) return (err = "no output file", false);
    const AVStream* st = fmt_->streams[stream];
    int64_t dts = av_rescale_q(dtsUs, kMicros, st->time_base);
    const int64_t pts = av_rescale_q(ptsUs, kMicros, st->time_base);
    // Rounding to the file's time base must not make two frames share a time.
    if (dts <= lastDts_[stream]) dts = lastDts_[stream] + 1;
    lastDts_[stream] = dts;
    if (av_new_packet(pkt_, static_cast<int>(size)) < 0) return (err = "out of memory", false);
    std::memcpy(pkt_->data, data, size);
    pkt_->stream_index = stream;
    // Raising dts may have moved it past pts, and a packet must not be shown before it is decoded.
    pkt_->pts = std::max(pts, dts);
    pkt_->dts = dts;
    pkt_->flags = key ? AV_PKT_FLAG_KEY : 0;
    // The call takes over the packet's data and leaves pkt_ blank even on failure, so it can be
    // filled again without an unref.
    const int rc = av_interleaved_write_frame(fmt_, pkt_);
    if (rc < 0) {
        err = "cannot write a frame: " + avErrorText(rc);
        return false;
    }
    return true;
}

// Can be called repeatedly: once fmt_ is null only the harmless packet free remains. Even if the
// trailer fails, the file is closed and the memory released, and false is returned.
bool MkvWriter::close(std::string& err) {
    bool ok = true;
    if (fmt_ != nullptr) {
        if (headerWritten_) {
            if (const int rc = av_write_trailer(fmt_); rc < 0) {
                err = "cannot finish the Matroska file: " + avErrorText(rc);
                ok = false;
            }
        }
        // The trailer still writes through pb, so the file is closed after it, and before the
        // context that holds pb is freed.
        if (fmt_->pb != nullptr) avio_closep(&fmt_->pb);
        avformat_free_context(fmt_);
        fmt_ = nullptr;
        headerWritten_ = false;
    }
    av_packet_free(&pkt_);
    return ok;
}

}  // namespace vidtools
