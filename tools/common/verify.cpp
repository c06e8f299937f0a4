/*
 * Compares the packets of a media file with the frames that were sent and test-decodes its video.
 * checkFile picks one video and one audio stream, looks up each of their packets in that stream's
 * InOrder matcher and feeds the video to a decoder. Mismatches and decode errors are counted and
 * reading goes on; a file that cannot be opened or probed, or a failed allocation, ends the check
 * early.
 */
#include "common/verify.hpp"

#include <cstring>
#include <memory>

#include "common/media_sources.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vidtools {

namespace {

// Matches received packets against the sent frames in order; frames may be
// missing from the file but never changed, repeated or reordered.
class InOrder {
public:
    // Keeps only a reference, so the list must outlive the matcher.
    explicit InOrder(const FrameList& sent) : sent_(sent) {}
    // Sent frames passed over count as missing from the file. With A, B, C sent, the packets A, C
    // match, and a B after them does not. A failed match leaves next_ alone, so one changed packet
    // does not spoil those after it.
    bool match(const uint8_t* p, size_t n) {
        for (size_t i = next_; i < sent_.size(); ++i) {
            const std::vector<uint8_t>& s = sent_[i];
            if (s.size() == n && std::memcmp(s.data(), p, n) == 0) {
                next_ = i + 1;
                return true;
            }
        }
        return false;
    }

private:
    const FrameList& sent_;
    size_t next_ = 0;
};

// One deleter for four FFmpeg types, chosen by overload. The free functions set the pointer they
// are given to null, which here is just the parameter's copy.
struct Closer {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// One packet can yield no frame or several, so this reads until the decoder wants more input
// (EAGAIN) or is drained (EOF).
void receiveFrames(AVCodecContext* dec, AVFrame* frame, FileCheck& out) {
    for (;;) {
        const int rc = avcodec_receive_frame(dec, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) {
            ++out.decodeErrors;
            return;
        }
        // A damaged frame can still come out of the decoder, so it counts both as an error and as
        // decoded.
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++out.decodeErrors;
        ++out.decodedFrames;
        av_frame_unref(frame);
    }
}

}  // namespace

FileCheck checkFile(const std::string& path, const FrameList& sentVideo, const FrameList& sentAudio) {
    FileCheck out;
    AVFormatContext* raw = nullptr;
    // A failed open frees the context itself, so fmt takes ownership only after success.
    if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
        out.error = "cannot open " + path + ": " + avErrorText(rc);
        return out;
    }
    std::unique_ptr<AVFormatContext, Closer> fmt(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) {
        out.error = "cannot read the streams of " + path;
        return out;
    }
    out.opened = true;
    // A missing stream gives a negative index, which no packet carries.
    const int vs = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int as = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    std::unique_ptr<AVCodecContext, Closer> dec;
    if (vs >= 0) {
        const AVCodec* codec = avcodec_find_decoder(raw->streams[vs]->codecpar->codec_id);
        if (codec != nullptr) {
            dec.reset(avcodec_alloc_context3(codec));
            if (!dec || avcodec_parameters_to_context(dec.get(), raw->streams[vs]->codecpar) < 0 ||
                avcodec_open2(dec.get(), codec, nullptr) < 0) {
                dec.reset();
            }
        }
    }
    // Not the end of the check: packets are still compared, only decoding is left out. A file with
    // no video stream comes here too.
    if (!dec) out.error = "no decoder for the video stream";
    std::unique_ptr<AVPacket, Closer> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, Closer> frame(av_frame_alloc());
    if (!pkt || !frame) {
        out.error = "out of memory";
        return out;
    }
    InOrder video(sentVideo);
    InOrder audio(sentAudio);
    while (av_read_frame(raw, pkt.get()) >= 0) {
        if (pkt->stream_index == vs) {
            ++out.videoPackets;
            if (!video.match(pkt->data, static_cast<size_t>(pkt->size))) ++out.videoMismatches;
            if (dec) {
                if (avcodec_send_packet(dec.get(), pkt.get()) < 0) ++out.decodeErrors;
                receiveFrames(dec.get(), frame.get(), out);
            }
        } else if (pkt->stream_index == as) {
            ++out.audioPackets;
            if (!audio.match(pkt->data, static_cast<size_t>(pkt->size))) ++out.audioMismatches;
        }
        av_packet_unref(pkt.get());
    }
    if (dec) {
        // The null packet starts draining: a decoder that reorders frames holds some back, and
        // they come out only now.
        avcodec_send_packet(dec.get(), nullptr);
        receiveFrames(dec.get(), frame.get(), out);
    }
    return out;
}

}  // namespace vidtools
