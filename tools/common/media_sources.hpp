// Where a camera program's media comes from: a file read with libavformat, or a
// live test pattern encoded on the fly; and FFmpeg's error texts.
#pragma once

#include <memory>
#include <string>

#include "wire/media_source.hpp"

namespace vidtools {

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
