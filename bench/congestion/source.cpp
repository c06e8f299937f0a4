#include "congestion/source.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace vidlane::bench::cc {

namespace {

std::string errorText(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    return buf;
}

}  // namespace

LiveEncoder::LiveEncoder() = default;

LiveEncoder::~LiveEncoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool LiveEncoder::open(const EncoderOptions& o, std::string& err) {
    o_ = o;
    av_log_set_level(AV_LOG_ERROR);  // no encoder statistics in the report
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        err = "libavcodec has no libx264 encoder";
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || pkt_ == nullptr) {
        err = "out of memory";
        return false;
    }
    ctx_->width = o.width;
    ctx_->height = o.height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, o.fps};
    ctx_->framerate = AVRational{o.fps, 1};
    ctx_->gop_size = o.keyIntervalFrames;
    ctx_->max_b_frames = 0;
    ctx_->thread_count = o.threads;
    bitRate_ = o.bitRate;
    // The rate buffer must be there from the start: the encoder cannot take one
    // on later, only resize it.
    ctx_->bit_rate = static_cast<int64_t>(bitRate_);
    ctx_->rc_max_rate = static_cast<int64_t>(bitRate_);
    ctx_->rc_buffer_size = static_cast<int>(static_cast<double>(bitRate_) * o.vbvSeconds);
    av_opt_set(ctx_->priv_data, "preset", o.preset, 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    if (const int rc = avcodec_open2(ctx_, codec, nullptr); rc < 0) {
        err = "cannot open the H.264 encoder: " + errorText(rc);
        return false;
    }
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        err = "out of memory";
        return false;
    }
    return true;
}

void LiveEncoder::setBitRate(uint64_t bitsPerSecond) {
    if (bitsPerSecond == bitRate_ || ctx_ == nullptr) return;
    bitRate_ = bitsPerSecond;
    // libavcodec hands changed rate settings to the running encoder before the
    // next frame it encodes.
    ctx_->bit_rate = static_cast<int64_t>(bitRate_);
    ctx_->rc_max_rate = static_cast<int64_t>(bitRate_);
    ctx_->rc_buffer_size = static_cast<int>(static_cast<double>(bitRate_) * o_.vbvSeconds);
}

// The scene: tiles of two shades panning diagonally, a bright bar sweeping
// across, a colour band drifting through the chroma, and sensor noise on every
// luma sample, so that every frame differs and the encoder finds use for any
// rate it is given (a flat test pattern would leave a low target unmet and a
// high one unspent).
void LiveEncoder::draw(int64_t n) {
    av_frame_make_writable(frame_);
    const int w = frame_->width;
    const int h = frame_->height;
    const int shift = static_cast<int>((n * 2) % 64);
    const int bar = static_cast<int>((n * 9) % w);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = frame_->data[0] + static_cast<ptrdiff_t>(y) * frame_->linesize[0];
        const int ty = ((y + shift) / 32) & 1;
        for (int x = 0; x < w; x += 8) {
            noise_ ^= noise_ << 13;
            noise_ ^= noise_ >> 7;
            noise_ ^= noise_ << 17;
            uint64_t r = noise_;
            for (int i = 0; i < 8 && x + i < w; ++i, r >>= 8) {
                const int xx = x + i;
                const int tile = (((xx + shift) / 32) & 1) ^ ty;
                int v = tile ? 150 : 70;
                v += (xx * 40) / w;  // a gentle gradient across
                if (xx >= bar && xx < bar + 24) v = 220;
                v += static_cast<int>(r & 31) - 16;
                row[xx] = static_cast<uint8_t>(std::clamp(v, 16, 235));
            }
        }
    }
    const int band = static_cast<int>((n * 3) % (h / 2));
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < h / 2; ++y) {
            uint8_t* row = frame_->data[p] + static_cast<ptrdiff_t>(y) * frame_->linesize[p];
            const bool in = y >= band && y < band + 40;
            std::memset(row, in ? (p == 1 ? 90 : 170) : 128, static_cast<size_t>(w / 2));
        }
}

bool LiveEncoder::encode(int64_t n, std::vector<uint8_t>& out, bool& key, std::string& err) {
    out.clear();
    key = false;
    draw(n);
    frame_->pts = n;
    frame_->pict_type = wantKey_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    wantKey_ = false;
    if (const int rc = avcodec_send_frame(ctx_, frame_); rc < 0) {
        err = "encoder: " + errorText(rc);
        return false;
    }
    for (;;) {
        const int rc = avcodec_receive_packet(ctx_, pkt_);
        if (rc == AVERROR(EAGAIN)) return true;
        if (rc < 0) {
            err = "encoder: " + errorText(rc);
            return false;
        }
        out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
        key = key || (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(pkt_);
    }
}

}  // namespace vidlane::bench::cc
