// A media file read with libavformat and sent in real time by its timestamps.
#include <atomic>
#include <deque>

#include "common/media_source.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace vidtools {

std::string avErrorText(int averror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, buf, sizeof buf);
    return buf;
}

namespace {

constexpr AVRational kMicros{1, 1000000};

VideoCodec videoCodecOf(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264: return VideoCodec::H264;
        case AV_CODEC_ID_HEVC: return VideoCodec::H265;
        default: return VideoCodec::None;
    }
}

AudioCodec audioCodecOf(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_AAC: return AudioCodec::AAC;
        case AV_CODEC_ID_OPUS: return AudioCodec::Opus;
        case AV_CODEC_ID_PCM_S16LE: return AudioCodec::PcmS16le;
        default: return AudioCodec::None;
    }
}

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

class FileSource final : public MediaSource {
public:
    const StreamDesc& desc() const override { return desc_; }
    uint64_t skippedForKey() const override { return skipped_.load(); }
    uint64_t unsendable() const override { return unsendable_.load(); }
    void requestKeyFrame() override { wantKey_.store(true); }

    bool open(const std::string& path, bool withVideo, bool withAudio, std::string& err) {
        AVFormatContext* raw = nullptr;
        if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
            err = "cannot open " + path + ": " + avErrorText(rc);
            return false;
        }
        fmt_.reset(raw);
        if (const int rc = avformat_find_stream_info(raw, nullptr); rc < 0) {
            err = "cannot read stream information of " + path + ": " + avErrorText(rc);
            return false;
        }
        video_ = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video_ >= 0) {
            const AVCodecParameters* vp = raw->streams[video_]->codecpar;
            desc_.video = videoCodecOf(vp->codec_id);
            if (desc_.video == VideoCodec::None) {
                err = std::string("video codec ") + avcodec_get_name(vp->codec_id) +
                      " is not supported (H.264 or H.265 needed; convert it with "
                      "ffmpeg -c:v libx264, or serve its audio alone with --no-video)";
                if (!withVideo) {
                    video_ = -1;
                    err.clear();
                } else {
                    return false;
                }
            }
        }
        if (!withVideo) {
            video_ = -1;
            desc_.video = VideoCodec::None;
        }
        if (video_ >= 0) {
            const AVCodecParameters* vp = raw->streams[video_]->codecpar;
            desc_.width = static_cast<uint32_t>(vp->width);
            desc_.height = static_cast<uint32_t>(vp->height);
            desc_.videoExtra.assign(vp->extradata, vp->extradata + vp->extradata_size);
        }
        if (withAudio) {
            audio_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, video_, nullptr, 0);
            if (audio_ >= 0) {
                const AVCodecParameters* ap = raw->streams[audio_]->codecpar;
                desc_.audio = audioCodecOf(ap->codec_id);
                if (desc_.audio == AudioCodec::None) {
                    if (video_ < 0) {
                        err = std::string("audio codec ") + avcodec_get_name(ap->codec_id) +
                              " is not supported (AAC, Opus or PCM s16le needed)";
                        return false;
                    }
                    std::fprintf(stderr, "note: audio codec %s is not supported, sending video only\n",
                                 avcodec_get_name(ap->codec_id));
                    audio_ = -1;
                } else {
                    desc_.sampleRate = static_cast<uint32_t>(ap->sample_rate);
                    desc_.channels = static_cast<uint8_t>(ap->ch_layout.nb_channels);
                    desc_.initialPadding = static_cast<uint16_t>(ap->initial_padding);
                    desc_.audioExtra.assign(ap->extradata, ap->extradata + ap->extradata_size);
                    blockAlign_ = ap->block_align > 0 ? ap->block_align : 2 * desc_.channels;
                }
            }
        }
        if (video_ < 0 && audio_ < 0) {
            err = path + " has no video or audio stream to send";
            return false;
        }
        pkt_.reset(av_packet_alloc());
        if (!pkt_) {
            err = "out of memory";
            return false;
        }
        return true;
    }

    bool next(MediaPacket& out) override {
        while (pending_.empty()) {
            if (!readOne()) return false;
        }
        out = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

private:
    bool readOne() {
        AVPacket* p = pkt_.get();
        for (;;) {
            const int rc = av_read_frame(fmt_.get(), p);
            if (rc < 0) return false;
            if (p->stream_index == video_ || p->stream_index == audio_) break;
            av_packet_unref(p);
        }
        const AVStream* st = fmt_->streams[p->stream_index];
        const int k = p->stream_index == video_ ? 0 : 1;
        MediaPacket m;
        if (p->pts == AV_NOPTS_VALUE && p->dts == AV_NOPTS_VALUE) {
            // Nothing to go by: one frame after the last (the parser's duration).
            m.ptsUs = m.dtsUs = lastDtsUs_[k] + std::max<int64_t>(1, lastDurUs_[k]);
        } else if (p->dts == AV_NOPTS_VALUE) {
            // Presentation times only (Matroska): any decode time that never
            // passes one and never goes back will do, it is not stored.
            m.ptsUs = av_rescale_q(p->pts, st->time_base, kMicros);
            m.dtsUs = haveDts_[k] ? std::min(m.ptsUs, lastDtsUs_[k] + 1) : m.ptsUs;
            if (haveDts_[k] && m.dtsUs <= lastDtsUs_[k]) m.dtsUs = lastDtsUs_[k] + 1;
        } else {
            m.dtsUs = av_rescale_q(p->dts, st->time_base, kMicros);
            m.ptsUs = p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, st->time_base, kMicros) : m.dtsUs;
            if (p->pts == AV_NOPTS_VALUE) ptsMissing_.fetch_add(1);
        }
        if (p->duration > 0) lastDurUs_[k] = av_rescale_q(p->duration, st->time_base, kMicros);
        lastDtsUs_[k] = m.dtsUs;
        haveDts_[k] = true;
        // Sent when it is due: by decode time, or by the latest presentation time
        // when the decode times are made up.
        const int64_t clockUs = p->dts != AV_NOPTS_VALUE ? m.dtsUs : std::max(maxPtsUs_, m.dtsUs);
        maxPtsUs_ = std::max(maxPtsUs_, m.ptsUs);
        if (!haveBase_) {
            baseUs_ = clockUs;
            haveBase_ = true;
        }
        m.dueUs = std::max<int64_t>(0, clockUs - baseUs_);
        m.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        if (p->stream_index == video_) {
            m.kind = MediaPacket::Kind::Video;
            if (wantKey_.load() && !m.key) {
                skipped_.fetch_add(1);
            } else {
                wantKey_.store(false);
                m.data.assign(p->data, p->data + p->size);
                pending_.push_back(std::move(m));
            }
        } else {
            m.kind = MediaPacket::Kind::Audio;
            splitAudio(p, m);
        }
        av_packet_unref(p);
        return true;
    }

    // PCM may be cut at sample boundaries to fit one audio packet; a coded frame
    // above one packet cannot be sent.
    void splitAudio(const AVPacket* p, MediaPacket& m) {
        const auto size = static_cast<size_t>(p->size);
        if (size <= kAudioDataMax) {
            m.data.assign(p->data, p->data + size);
            pending_.push_back(std::move(m));
            return;
        }
        if (desc_.audio != AudioCodec::PcmS16le || blockAlign_ <= 0) {
            unsendable_.fetch_add(1);
            return;
        }
        const size_t step = kAudioDataMax / static_cast<size_t>(blockAlign_) *
                            static_cast<size_t>(blockAlign_);
        for (size_t off = 0; off < size; off += step) {
            MediaPacket part = m;
            const size_t n = std::min(step, size - off);
            part.data.assign(p->data + off, p->data + off + n);
            const int64_t shift = static_cast<int64_t>(off / static_cast<size_t>(blockAlign_)) *
                                  1000000 / static_cast<int64_t>(desc_.sampleRate);
            part.ptsUs += shift;
            part.dtsUs += shift;
            part.dueUs += shift;
            pending_.push_back(std::move(part));
        }
    }

    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    StreamDesc desc_;
    int video_ = -1;
    int audio_ = -1;
    int blockAlign_ = 0;
    bool haveBase_ = false;
    int64_t baseUs_ = 0;
    int64_t lastDtsUs_[2] = {0, 0};
    int64_t lastDurUs_[2] = {0, 0};
    bool haveDts_[2] = {false, false};
    int64_t maxPtsUs_ = INT64_MIN;
    std::atomic<uint64_t> ptsMissing_{0};
    std::deque<MediaPacket> pending_;
    std::atomic<bool> wantKey_{false};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> unsendable_{0};
};

}  // namespace

std::unique_ptr<MediaSource> openFileSource(const std::string& path, bool withVideo, bool withAudio,
                                            std::string& err) {
    auto src = std::make_unique<FileSource>();
    if (!src->open(path, withVideo, withAudio, err)) return nullptr;
    return src;
}

}  // namespace vidtools
