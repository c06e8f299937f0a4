// The camera's live source: a synthetic scene encoded by libavcodec's H.264
// encoder (libx264) as a low-latency live camera would, whose bit rate can be
// changed while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vidlane::bench::cc {

struct EncoderOptions {
    int width = 1280;
    int height = 720;
    int fps = 30;
    uint64_t bitRate = 4000000;  // bit/s the encoder is asked for at the start
    int keyIntervalFrames = 60;  // a key frame every 2 s at 30 fps
    // The rate control's buffer, in seconds at the current rate: the encoder may
    // run above its rate over a spell this long at most (a key frame, a burst of
    // motion), and it follows a new rate within a few frames.
    double vbvSeconds = 0.25;
    const char* preset = "veryfast";
    int threads = 2;
};

class LiveEncoder {
  public:
    LiveEncoder();
    ~LiveEncoder();
    LiveEncoder(const LiveEncoder&) = delete;
    LiveEncoder& operator=(const LiveEncoder&) = delete;

    bool open(const EncoderOptions& o, std::string& err);
    // The rate the next frames are encoded at (the running encoder is
    // reconfigured at its next frame; no reopening, no key frame).
    void setBitRate(uint64_t bitsPerSecond);
    uint64_t bitRate() const { return bitRate_; }
    // The next frame is a key frame.
    void requestKeyFrame() { wantKey_ = true; }
    // Encodes frame n of the scene into out (replacing what it held; empty when
    // the encoder gave nothing for it); key says whether it is a key frame.
    bool encode(int64_t n, std::vector<uint8_t>& out, bool& key, std::string& err);

  private:
    void draw(int64_t n);

    EncoderOptions o_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    uint64_t bitRate_ = 0;
    bool wantKey_ = false;
    uint64_t noise_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace vidlane::bench::cc
