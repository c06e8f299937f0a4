// A media file read with libavformat and sent in real time by its timestamps.
#include <algorithm>
#include <atomic>
#include <deque>

#include "common/media_sources.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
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
    // The libav functions take the address of the pointer and null it. Here that is only the local
    // copy, which is enough because unique_ptr drops its own.
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

class FileSource final : public MediaSource {
public:
    const StreamDesc& desc() const override { return desc_; }
    uint64_t skippedForKey() const override { return skipped_.load(); }
    uint64_t unsendable() const override { return unsendable_.load(); }
    uint64_t bitRate() const override {
        // The container's figure covers every stream; a stream's own when it has none.
        if (fmt_->bit_rate > 0) return static_cast<uint64_t>(fmt_->bit_rate);
        int64_t sum = 0;
        for (const int i : {video_, audio_}) {
            if (i >= 0 && fmt_->streams[i]->codecpar->bit_rate > 0) {
                sum += fmt_->streams[i]->codecpar->bit_rate;
            }
        }
        return static_cast<uint64_t>(sum);
    }
    void requestKeyFrame() override { wantKey_.store(true); }

    // Each failure sets err and returns false. Video is chosen before audio, because the audio
    // search and the handling of an unsupported audio codec both depend on video_.
    bool open(const std::string& path, bool withVideo, bool withAudio, std::string& err) {
        AVFormatContext* raw = nullptr;
        if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
            err = "cannot open " + path + ": " + avErrorText(rc);
            return false;
        }
        // Owned from here on, so the early returns below close the file.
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
                // An unsupported video codec is an error only when video is wanted. Otherwise the
                // stream is dropped and the message cleared, so that an audio-only run can go on.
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
            // Passing video_ as the related stream makes libavformat prefer audio from the same
            // program. A negative result means there is none, and video_ may itself be negative
            // here.
            audio_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, video_, nullptr, 0);
            if (audio_ >= 0) {
                const AVCodecParameters* ap = raw->streams[audio_]->codecpar;
                desc_.audio = audioCodecOf(ap->codec_id);
                if (desc_.audio == AudioCodec::None) {
                    // With video present the loss of audio is only noted, and desc_.audio stays
                    // None. Without video nothing would be left to send, so it is an error.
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
                    // Bytes for one sample across all channels. The fallback assumes 16-bit
                    // samples, so stereo gives 4; splitAudio() uses the value for PCM only.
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
        for (;;) {
            if (const auto it = nextDue(); it != pending_.end()) {
                out = std::move(*it);
                pending_.erase(it);
                return true;
            }
            if (atEnd_) return false;
            if (readOne()) continue;
            atEnd_ = true;
            if (!held_.empty()) {
                avcodec_send_packet(dec_.get(), nullptr);
                drainReorder();
                releaseHeld(true);
            }
        }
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
        if (mode_[k] == Times::Unknown) {
            mode_[k] = p->dts == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE ? Times::PtsOnly
                       : p->pts == AV_NOPTS_VALUE                          ? Times::DtsOnly
                                                                           : Times::Both;
            if (k == 0 && mode_[k] == Times::DtsOnly && !openReorder()) mode_[k] = Times::Both;
        }
        const int64_t stepUs = std::max<int64_t>(1, lastDurUs_[k]);
        const int64_t givenPts =
            p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, st->time_base, kMicros) : INT64_MIN;
        const int64_t givenDts =
            p->dts != AV_NOPTS_VALUE ? av_rescale_q(p->dts, st->time_base, kMicros) : INT64_MIN;
        MediaPacket m;
        switch (mode_[k]) {
            case Times::PtsOnly:
                // Matroska stores presentation times only: any decode time that never
                // passes one and never goes back will do, and none is stored.
                m.ptsUs = givenPts != INT64_MIN ? givenPts : maxPtsUs_[k] + stepUs;
                m.dtsUs = haveDts_[k] ? std::min(m.ptsUs, lastDtsUs_[k] + 1) : m.ptsUs;
                if (haveDts_[k] && m.dtsUs <= lastDtsUs_[k]) m.dtsUs = lastDtsUs_[k] + 1;
                break;
            case Times::DtsOnly:
            case Times::Both:
            case Times::Unknown:
                m.dtsUs = givenDts != INT64_MIN ? givenDts
                          : givenPts != INT64_MIN && mode_[k] == Times::Both
                              ? std::min(givenPts, lastDtsUs_[k] + 1)
                              : lastDtsUs_[k] + stepUs;
                m.ptsUs = mode_[k] == Times::Both && givenPts != INT64_MIN ? givenPts : m.dtsUs;
                break;
        }
        if (p->duration > 0) lastDurUs_[k] = av_rescale_q(p->duration, st->time_base, kMicros);
        lastDtsUs_[k] = m.dtsUs;
        haveDts_[k] = true;
        // Sent when it is due: by decode time. Made-up decode times say nothing:
        // video is then due by presentation time, and earlier when a frame decoded
        // after it is shown first (pushVideo); audio by the latest presentation time.
        maxPtsUs_[k] = std::max(maxPtsUs_[k], m.ptsUs);
        const int64_t clockUs = mode_[k] != Times::PtsOnly ? m.dtsUs
                                : k == 0                   ? m.ptsUs
                                                           : maxPtsUs_[k];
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
                if (mode_[0] == Times::DtsOnly) {
                    reorder(p, std::move(m));
                } else {
                    pushVideo(std::move(m));
                }
            }
        } else {
            m.kind = MediaPacket::Kind::Audio;
            splitAudio(p, m);
        }
        av_packet_unref(p);
        return true;
    }

    // With presentation times only, a frame must be there before any frame decoded
    // after it is shown: a reference frame that is shown a quarter of a second
    // after it decodes, sent when it is shown, would hold back that much of the
    // audio behind it in the file, and send it in one burst.
    void pushVideo(MediaPacket m) {
        if (mode_[0] == Times::PtsOnly) {
            for (MediaPacket& q : pending_) {
                if (q.kind == MediaPacket::Kind::Video) q.dueUs = std::min(q.dueUs, m.dueUs);
            }
        }
        pending_.push_back(std::move(m));
    }

    // The packet to send next: the first read, or with presentation times only,
    // once the frames decoded after the first video frame (kShownWindow of them,
    // or the rest of the file) have set its due, whichever of it and the first
    // audio packet is due first. Neither stream changes its order.
    std::deque<MediaPacket>::iterator nextDue() {
        if (mode_[0] != Times::PtsOnly) return pending_.begin();
        const auto isVideo = [](const MediaPacket& m) {
            return m.kind == MediaPacket::Kind::Video;
        };
        const auto v = std::find_if(pending_.begin(), pending_.end(), isVideo);
        if (v == pending_.end()) return pending_.begin();
        if (!atEnd_ && std::count_if(v, pending_.end(), isVideo) <= kShownWindow) {
            return pending_.end();
        }
        const auto a = std::find_if_not(pending_.begin(), pending_.end(), isVideo);
        if (a != pending_.end() && (a->dueUs < v->dueUs || (a->dueUs == v->dueUs && a < v))) {
            return a;
        }
        return v;
    }

    // Decode times only (AVI): the decoder puts the frames in presentation order.
    // The k-th frame shown takes the k-th decode time, and decode times move back
    // by the reordering depth, so that a file written from them shows the frames in
    // the right order at the source's pace, with audio where it was.
    bool openReorder() {
        const AVCodecParameters* vp = fmt_->streams[video_]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(vp->codec_id);
        if (codec == nullptr) return false;
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), vp) < 0) return false;
        dec_->thread_count = 1;  // frames come out as soon as their order is known
        // Only the order in which frames come out is used, never their pixels, so the costly
        // picture steps can be skipped.
        dec_->skip_loop_filter = AVDISCARD_ALL;
        dec_->skip_idct = AVDISCARD_ALL;
        dec_->flags2 |= AV_CODEC_FLAG2_FAST;
        decFrame_.reset(av_frame_alloc());
        return decFrame_ && avcodec_open2(dec_.get(), codec, nullptr) >= 0;
    }

    void reorder(AVPacket* p, MediaPacket m) {
        // Held before the packet goes to the decoder, because drainReorder() may get this very
        // frame back at once and must find it in held_.
        held_.push_back({std::move(m), false});
        heldDts_.push_back(held_.back().m.dtsUs);
        // The tag travels through the decoder in place of the presentation time and identifies the
        // frame on output. Tags rise by one per held frame, so held_[i] has the tag firstHeldTag_
        // + i.
        p->pts = static_cast<int64_t>(nextTag_++);
        p->dts = AV_NOPTS_VALUE;
        if (avcodec_send_packet(dec_.get(), p) == 0) drainReorder();
        releaseHeld(false);
    }

    // Suppose decode times 0, 40, 80 and 120 ms belong to tags 0 to 3, and the decoder puts out
    // tags 0, 2, 3, 1. The frames shown take the decode times in turn: tag 0 gets 0, tag 2 gets
    // 40, tag 3 gets 80 and tag 1 gets 120.
    void drainReorder() {
        while (avcodec_receive_frame(dec_.get(), decFrame_.get()) == 0) {
            const int64_t tag = decFrame_->pts;
            av_frame_unref(decFrame_.get());
            // This frame was already released without a known time, so there is nothing left to
            // fill in.
            if (tag < static_cast<int64_t>(firstHeldTag_)) continue;
            const auto i = static_cast<size_t>(tag - static_cast<int64_t>(firstHeldTag_));
            const auto k = static_cast<size_t>(presented_ - firstHeldTag_);
            ++presented_;
            if (i >= held_.size() || k >= heldDts_.size()) continue;
            held_[i].m.ptsUs = heldDts_[k];
            held_[i].known = true;
        }
    }

    // Hands on, in decode order, the held frames whose presentation time is known;
    // all of them at the end, or when the decoder gives up on some. The first
    // waits for enough frames to measure how far decode runs ahead of display.
    void releaseHeld(bool all) {
        if (!shiftFixed_) {
            // One shift serves the whole stream, so it must be fixed before the first frame
            // leaves. Half the limit, 16 frames, is gathered for the measurement unless the input
            // has ended.
            if (!all && held_.size() < kReorderMax / 2) return;
            int64_t ahead = 0;
            for (const Held& h : held_) {
                if (h.known) ahead = std::max(ahead, h.m.dtsUs - h.m.ptsUs);
            }
            // In the example at drainReorder(), tag 2 has decode time 80 and presentation time 40,
            // so decode runs 40 ms ahead. The decoder's own reordering depth times the frame
            // duration serves as a lower bound, in case the gathered frames show less.
            shiftUs_ = std::max(ahead, static_cast<int64_t>(std::max(dec_->has_b_frames, 0)) *
                                           std::max<int64_t>(1, lastDurUs_[0]));
            shiftFixed_ = true;
        }
        // Only the front may leave, which keeps decode order: a known frame waits behind an
        // unknown one. Beyond kReorderMax held frames the front goes even without its time, so the
        // queue stays bounded.
        while (!held_.empty() && (held_.front().known || all || held_.size() > kReorderMax)) {
            Held h = std::move(held_.front());
            held_.pop_front();
            heldDts_.pop_front();
            ++firstHeldTag_;
            // Keeps presented_ from falling behind firstHeldTag_; their unsigned difference in
            // drainReorder() would wrap otherwise.
            if (presented_ < firstHeldTag_) presented_ = firstHeldTag_;
            if (!h.known) h.m.ptsUs = h.m.dtsUs;
            // With a shift of 40 ms, decode times 0, 40, 80 and 120 become -40, 0, 40 and 80,
            // against presentation times 0, 120, 40 and 80. The minimum keeps decode from passing
            // presentation where the measured shift was too small.
            h.m.dtsUs = std::min(h.m.dtsUs - shiftUs_, h.m.ptsUs);
            pending_.push_back(std::move(h.m));
        }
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
        // Rounded down to whole sample blocks: a limit of 1026 bytes with 4-byte blocks would give
        // steps of 1024. Cutting inside a block would swap bytes or channels in the following
        // part.
        const size_t step = kAudioDataMax / static_cast<size_t>(blockAlign_) *
                            static_cast<size_t>(blockAlign_);
        for (size_t off = 0; off < size; off += step) {
            MediaPacket part = m;
            const size_t n = std::min(step, size - off);
            part.data.assign(p->data + off, p->data + off + n);
            // Time of the samples before this part. An offset of 9600 bytes with 4-byte blocks at
            // 48000 Hz is 2400 samples, or 50000 microseconds. Multiplying before dividing keeps
            // the fraction of a second.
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
    int64_t maxPtsUs_[2] = {INT64_MIN, INT64_MIN};
    enum class Times { Unknown, Both, PtsOnly, DtsOnly };
    Times mode_[2] = {Times::Unknown, Times::Unknown};
    struct Held {
        MediaPacket m;
        bool known;
    };
    static constexpr size_t kReorderMax = 32;
    std::unique_ptr<AVCodecContext, CodecFree> dec_;
    std::unique_ptr<AVFrame, FrameFree> decFrame_;
    std::deque<Held> held_;          // decode order
    std::deque<int64_t> heldDts_;    // their decode times
    uint64_t nextTag_ = 0;
    uint64_t firstHeldTag_ = 0;      // tag of held_.front()
    uint64_t presented_ = 0;         // frames the decoder has put out
    int64_t shiftUs_ = 0;
    bool shiftFixed_ = false;
    // Frames decoded after one that the codecs may still show before it.
    static constexpr std::ptrdiff_t kShownWindow = 16;
    std::deque<MediaPacket> pending_;
    bool atEnd_ = false;
    std::atomic<bool> wantKey_{false};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> unsendable_{0};
};

}  // namespace

std::unique_ptr<MediaSource> openFileSource(const std::string& path, bool withVideo, bool withAudio,
                                            std::string& err) {
    // On failure the half-opened source is destroyed here and the caller gets null, with the
    // reason in err.
    auto src = std::make_unique<FileSource>();
    if (!src->open(path, withVideo, withAudio, err)) return nullptr;
    return src;
}

}  // namespace vidtools
