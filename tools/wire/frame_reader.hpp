// Whole video frames out of a client channel, each checked against the
// information block the camera sent with it: what every viewer of ours (the
// viewer program and the GStreamer source) does with avRecvFrameData2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/frame_info.hpp"

namespace vidtools {

class FrameReader {
  public:
    enum class Got {
        Nothing,     // no frame yet
        Frame,       // a whole frame that matches its block: data(), size(), info()
        Corrupt,     // whole by the library, but not the frame its block describes
        Lost,        // AV_ER_FRAME_LOST
        Incomplete,  // AV_ER_INCOMPLETE_FRAME; expected is the frame's size
        Again,       // the buffer grew for a larger frame (expected: the size it outgrew,
                     // less than the frame's): read again
        TooLarge,    // a frame above the 64 MiB the buffer grows to
        Failed,      // any other result, in rc (the channel closed, ...)
    };
    struct Read {
        Got got = Got::Nothing;
        uint32_t frmNo = 0;
        uint32_t expected = 0;
        int rc = 0;
    };

    static constexpr size_t kBufStart = 1 << 20;
    static constexpr size_t kBufMax = 64u << 20;

    FrameReader();
    // One avRecvFrameData2 on client channel avIndex.
    Read read(int avIndex);

    const uint8_t* data() const { return frame_.data(); }
    size_t size() const { return size_; }
    const VideoInfo& info() const { return info_; }
    // Once large frames are over: the buffer grows to the largest frame read,
    // which may be one a camera only claimed to send, and goes back to the size
    // it would have grown to for frames of keepBytes.
    void shrink(size_t keepBytes);

  private:
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> block_;
    size_t size_ = 0;
    VideoInfo info_;
};

}  // namespace vidtools
