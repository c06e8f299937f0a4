// Where a camera's media comes from: a file read with libavformat, or a live test
// pattern encoded on the fly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/frame_info.hpp"

namespace vidtools {

struct MediaPacket {
    enum class Kind { Video, Audio } kind = Kind::Video;
    std::vector<uint8_t> data;
    int64_t ptsUs = 0;
    int64_t dtsUs = 0;
    bool key = false;
    int64_t dueUs = 0;  // when to send it, microseconds after the stream started
};

class MediaSource {
public:
    virtual ~MediaSource() = default;
    virtual const StreamDesc& desc() const = 0;
    // The next packet in sending order; false at the end of the media.
    virtual bool next(MediaPacket& pkt) = 0;
    // Make the next video frame a key frame (live) or skip to it (file). Called
    // from another thread.
    virtual void requestKeyFrame() = 0;
    // Video frames skipped while waiting for a key frame, and packets the
    // source could not send (audio frames above one packet).
    virtual uint64_t skippedForKey() const = 0;
    virtual uint64_t unsendable() const = 0;
    // Bits per second of video and audio together; 0 when unknown.
    virtual uint64_t bitRate() const { return 0; }
};

struct LiveOptions {
    int width = 640;
    int height = 360;
    int fps = 30;
    int bitrateKbps = 1500;
    int gopFrames = 60;
    AudioCodec audio = AudioCodec::Opus;  // Opus, PcmS16le or None
    double durationSec = 0;               // 0: no end
};

// Both return null and set err when the source cannot be opened.
std::unique_ptr<MediaSource> openFileSource(const std::string& path, bool withVideo, bool withAudio,
                                            std::string& err);
std::unique_ptr<MediaSource> openLiveSource(const LiveOptions& opt, std::string& err);

std::string avErrorText(int averror);

}  // namespace vidtools
