// The caps of the source's pads, from the stream description the camera sends.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

#include "wire/frame_info.hpp"

namespace vidgst {

// A buffer holding a copy of the n bytes at p.
GstBuffer* bytes_buffer(const uint8_t* p, size_t n);
// The video pad's caps; annexB: the frames carry start codes, else lengths.
GstCaps* video_caps(const vidtools::StreamDesc& d, bool annexB);
// The audio pad's caps; null for a stream without audio.
GstCaps* audio_caps(const vidtools::StreamDesc& d);

}  // namespace vidgst
