// What a camera serves, whatever its media comes from: the packets in sending
// order and the source that makes them (the FFmpeg sources are in
// common/media_sources.hpp; a pipeline's pads feed the hub without one).
#pragma once

#include <cstdint>
#include <vector>

#include "wire/frame_info.hpp"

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

}  // namespace vidtools
