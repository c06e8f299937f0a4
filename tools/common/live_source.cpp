// A live test source: a moving pattern encoded with libavcodec's H.264 encoder and
// a tone (Opus or PCM), produced at the pace a camera would capture them.
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>

#include "common/media_sources.hpp"
#include "wire/avc.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace vidtools {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kOpusFrame = 960;  // 20 ms
constexpr int kPcmFrame = 480;   // 10 ms, 960 bytes mono
// Packet times are in microseconds, while the encoders count frames or samples; drain converts
// between them. At 30 fps, frame 2 in units of 1/30 s becomes 66667.
constexpr AVRational kMicros{1, 1000000};

// FFmpeg's free functions take the address of a pointer and null it. Here that clears the by-value
// parameter, while unique_ptr looks after its own copy; the two deleters below work the same way.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Media is made on demand: next() picks the stream that is behind, has one frame drawn or one
// block of tone computed, and queues the resulting packets in pending_. No method sleeps; dueUs
// tells the caller when to send. open() must succeed before next() is called, since it creates the
// encoders and fills desc_. Only wantKey_ is atomic, so everything else that next() touches
// belongs to one thread.
class LiveSource final : public MediaSource {
public:
    explicit LiveSource(const LiveOptions& o) : opt_(o) {}
    const StreamDesc& desc() const override { return desc_; }
    // Just raises a flag that the next produceVideo consumes, so several requests before that
    // frame yield one key frame.
    void requestKeyFrame() override { wantKey_.store(true); }
    uint64_t skippedForKey() const override { return 0; }
    uint64_t unsendable() const override { return 0; }
    uint64_t bitRate() const override {
        return uint64_t{static_cast<uint32_t>(opt_.bitrateKbps)} * 1000 +
               (opt_.audio == AudioCodec::Opus       ? 48000
                : opt_.audio == AudioCodec::PcmS16le ? uint64_t{48000} * 2 * 16
                                                     : 0);
    }

    // Video is opened first, audio only if asked for. In the error returns the comma expression
    // stores the message and then yields false.
    bool open(std::string& err) {
        if (!openVideo(err)) return false;
        if (opt_.audio != AudioCodec::None && !openAudio(err)) return false;
        pkt_.reset(av_packet_alloc());
        return pkt_ != nullptr || (err = "out of memory", false);
    }

    // The earlier clock goes first and a tie goes to video. At 30 fps with 20 ms audio frames the
    // order is video 0, audio 0, audio 20000, video 33333, audio 40000. The loop repeats because
    // an encoder may accept a frame without giving a packet yet. False means the duration is
    // reached or an encoder failed.
    bool next(MediaPacket& out) override {
        while (pending_.empty()) {
            // Times are derived from running totals rather than by adding a rounded step, so no
            // error builds up: at 30 fps frame 1 is at 33333 and frame 3 at exactly 100000.
            const int64_t videoUs = videoIndex_ * 1000000 / opt_.fps;
            const int64_t audioUs = audioSamples_ * 1000000 / kSampleRate;
            const bool audioFirst = opt_.audio != AudioCodec::None && audioUs < videoUs;
            const int64_t t = audioFirst ? audioUs : videoUs;
            // t is the smaller of the two clocks, so neither stream has anything left before the
            // limit. The limit is exclusive: 2 seconds at 30 fps gives frames 0 to 59.
            if (opt_.durationSec > 0 && t >= static_cast<int64_t>(opt_.durationSec * 1e6)) {
                return false;
            }
            const bool ok = audioFirst ? produceAudio(t) : produceVideo(t);
            if (!ok) return false;
        }
        out = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

private:
    bool openVideo(std::string& err) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            err = "no H.264 encoder in this libavcodec";
            return false;
        }
        video_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        if (!video_ || !frame_) return (err = "out of memory", false);
        AVCodecContext* c = video_.get();
        c->width = opt_.width;
        c->height = opt_.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick per frame, which lets produceVideo use the plain frame index as pts.
        c->time_base = AVRational{1, opt_.fps};
        c->framerate = AVRational{opt_.fps, 1};
        c->bit_rate = static_cast<int64_t>(opt_.bitrateKbps) * 1000;
        c->gop_size = opt_.gopFrames;
        // Without B-frames packets leave the encoder in display order, so queue order is also
        // sending order.
        c->max_b_frames = 0;
        // The configuration goes into every key frame's block, not into the frames.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // These are private options of the encoder and their results are not checked, so a
        // fallback encoder that lacks them still opens. forced-idr turns a requested I-frame into
        // an IDR frame, where a decoder can start.
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
        if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
            err = std::string("cannot open the H.264 encoder: ") + avErrorText(rc);
            return false;
        }
        // av_frame_get_buffer sizes the planes from these fields, so they must be set first.
        frame_->format = c->pix_fmt;
        frame_->width = c->width;
        frame_->height = c->height;
        if (av_frame_get_buffer(frame_.get(), 0) < 0) return (err = "out of memory", false);
        desc_.video = VideoCodec::H264;
        desc_.width = static_cast<uint32_t>(c->width);
        desc_.height = static_cast<uint32_t>(c->height);
        // The extradata exists only once the encoder is open with the global header flag, so this
        // cannot move above avcodec_open2.
        if (!avcConfigFromAnnexB(c->extradata, static_cast<size_t>(c->extradata_size),
                                 desc_.videoExtra)) {
            err = "the H.264 encoder gave no usable stream configuration";
            return false;
        }
        return true;
    }

    bool openAudio(std::string& err) {
        desc_.audio = opt_.audio;
        desc_.sampleRate = kSampleRate;
        desc_.channels = 1;
        // PCM needs no encoder: audio_ and aframe_ stay null, and produceAudio takes its own PCM
        // branch before touching them.
        if (opt_.audio == AudioCodec::PcmS16le) return true;
        const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
        if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_OPUS);
        if (codec == nullptr) return (err = "no Opus encoder in this libavcodec", false);
        audio_.reset(avcodec_alloc_context3(codec));
        aframe_.reset(av_frame_alloc());
        if (!audio_ || !aframe_) return (err = "out of memory", false);
        AVCodecContext* c = audio_.get();
        c->sample_rate = kSampleRate;
        // Must stay 16-bit interleaved, because produceAudio writes the frame's buffer as int16_t.
        c->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&c->ch_layout, 1);
        c->bit_rate = 48000;
        c->time_base = AVRational{1, kSampleRate};
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
            err = std::string("cannot open the Opus encoder: ") + avErrorText(rc);
            return false;
        }
        aframe_->format = c->sample_fmt;
        // The encoder decides its frame size while opening; the constant serves only if it reports
        // none.
        aframe_->nb_samples = c->frame_size > 0 ? c->frame_size : kOpusFrame;
        if (av_channel_layout_copy(&aframe_->ch_layout, &c->ch_layout) < 0 ||
            av_frame_get_buffer(aframe_.get(), 0) < 0) {
            return (err = "out of memory", false);
        }
        desc_.initialPadding = static_cast<uint16_t>(c->initial_padding);
        desc_.audioExtra.assign(c->extradata, c->extradata + c->extradata_size);
        return true;
    }

    // A gradient that scrolls, with a bright block crossing it: every frame differs.
    void drawPattern(int64_t n) {
        AVFrame* f = frame_.get();
        // The encoder may still hold a reference to the previous picture; this gives the frame its
        // own buffer before it is drawn over.
        av_frame_make_writable(f);
        const int w = f->width;
        const int h = f->height;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = f->data[0] + y * f->linesize[0];
            for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>((x + y + n * 3) & 0xFF);
        }
        // The block moves 4 pixels a frame and wraps before it would cross the right edge. At
        // width 640 the modulus is 608, so it is back at the left after 152 frames.
        const int bx = static_cast<int>((n * 4) % std::max(1, w - 32));
        const int by = (h - 32) / 2;
        for (int y = by; y < by + 32 && y < h; ++y) std::memset(f->data[0] + y * f->linesize[0] + bx, 235, 32);
        // The chroma planes have half the width and height in YUV420P. Values swing between 68 and
        // 188, and the p * 50 offset keeps the two planes different.
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < h / 2; ++y) {
                uint8_t* row = f->data[p] + y * f->linesize[p];
                for (int x = 0; x < w / 2; ++x) {
                    row[x] = static_cast<uint8_t>(128 + 60 * std::sin((x + (p * 50) + n) * 0.02));
                }
            }
        }
    }

    bool produceVideo(int64_t t) {
        drawPattern(videoIndex_);
        AVFrame* f = frame_.get();
        f->pts = videoIndex_++;
        // Reading and clearing in one step means a request that arrives just afterwards is kept
        // for the next frame.
        const bool key = wantKey_.exchange(false);
        // The same AVFrame is reused, so the type must be reset to NONE or every later frame would
        // be forced too.
        f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(video_.get(), f) < 0) return false;
        return drain(video_.get(), MediaPacket::Kind::Video, t);
    }

    bool produceAudio(int64_t t) {
        if (opt_.audio == AudioCodec::PcmS16le) {
            MediaPacket m;
            m.kind = MediaPacket::Kind::Audio;
            m.data.resize(kPcmFrame * 2);
            for (int i = 0; i < kPcmFrame; ++i) {
                // The phase comes from the running sample count, so the tone continues without a
                // click from one packet to the next.
                const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (audioSamples_ + i) / kSampleRate));
                // Low byte first, whatever the host's byte order: -2 is stored as FE FF.
                m.data[2 * i] = static_cast<uint8_t>(s & 0xFF);
                m.data[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
            }
            m.ptsUs = m.dtsUs = m.dueUs = t;
            m.key = true;
            audioSamples_ += kPcmFrame;
            pending_.push_back(std::move(m));
            return true;
        }
        AVFrame* f = aframe_.get();
        av_frame_make_writable(f);
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < f->nb_samples; ++i) {
            s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (audioSamples_ + i) / kSampleRate));
        }
        // The pts is the index of the frame's first sample, so it is set before the counter
        // advances.
        f->pts = audioSamples_;
        audioSamples_ += f->nb_samples;
        if (avcodec_send_frame(audio_.get(), f) < 0) return false;
        return drain(audio_.get(), MediaPacket::Kind::Audio, t);
    }

    // Moves everything the encoder has ready into pending_. EAGAIN is the normal end, meaning it
    // wants more input; any other error stops the source.
    bool drain(AVCodecContext* c, MediaPacket::Kind kind, int64_t t) {
        for (;;) {
            const int rc = avcodec_receive_packet(c, pkt_.get());
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc < 0) return false;
            MediaPacket m;
            m.kind = kind;
            m.ptsUs = av_rescale_q(pkt_->pts, c->time_base, kMicros);
            m.dtsUs = av_rescale_q(pkt_->dts, c->time_base, kMicros);
            m.key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
            // The due time is the production time, not the pts, which an encoder with priming
            // delay can shift.
            m.dueUs = t;
            if (kind == MediaPacket::Kind::Video) {
                avccFromAnnexB(pkt_->data, static_cast<size_t>(pkt_->size), m.data);
            } else {
                m.data.assign(pkt_->data, pkt_->data + pkt_->size);
            }
            av_packet_unref(pkt_.get());
            pending_.push_back(std::move(m));
        }
    }

    LiveOptions opt_;
    StreamDesc desc_;
    std::unique_ptr<AVCodecContext, CodecFree> video_;
    std::unique_ptr<AVCodecContext, CodecFree> audio_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVFrame, FrameFree> aframe_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    int64_t videoIndex_ = 0;
    int64_t audioSamples_ = 0;
    std::deque<MediaPacket> pending_;
    std::atomic<bool> wantKey_{false};
};

}  // namespace

// The limits protect later code: fps is a divisor in next(), even sizes suit the halved chroma
// planes, and 64 pixels leave room for the 32-pixel block.
std::unique_ptr<MediaSource> openLiveSource(const LiveOptions& opt, std::string& err) {
    if (opt.width < 64 || opt.height < 64 || opt.width % 2 != 0 || opt.height % 2 != 0 ||
        opt.fps < 1 || opt.fps > 120 || opt.bitrateKbps < 50) {
        err = "live source: width and height must be even and at least 64, fps 1..120, bitrate >= 50 kbit/s";
        return nullptr;
    }
    auto src = std::make_unique<LiveSource>(opt);
    if (!src->open(err)) return nullptr;
    return src;
}

}  // namespace vidtools
