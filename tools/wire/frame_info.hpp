// The tools' own frame-information blocks: what travels beside each video and
// audio frame so that the viewer can check, time and remux it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vidtools {

enum class VideoCodec : uint8_t { None = 0, H264 = 1, H265 = 2 };
enum class AudioCodec : uint8_t { None = 0, AAC = 1, Opus = 2, PcmS16le = 3 };

const char* codecName(VideoCodec c);
const char* codecName(AudioCodec c);

// What a viewer needs to describe the streams in its output file. Carried by
// every key frame, so a viewer can start at any key frame.
struct StreamDesc {
    VideoCodec video = VideoCodec::None;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> videoExtra;  // codec configuration as the container keeps it
    AudioCodec audio = AudioCodec::None;
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint16_t initialPadding = 0;  // samples the decoder drops at the start
    std::vector<uint8_t> audioExtra;
};

struct VideoInfo {
    VideoCodec codec = VideoCodec::None;
    bool key = false;
    uint32_t dataSize = 0;  // bytes of frame data the block belongs to
    uint32_t crc = 0;       // CRC-32 of those bytes
    int64_t ptsUs = 0;
    int64_t dtsUs = 0;
    int64_t sentUs = 0;  // wall clock when the camera queued it, for latency
    std::optional<StreamDesc> desc;
};

// Audio blocks have a fixed size: avRecvAudioData does not report the block's size.
constexpr size_t kAudioInfoSize = 24;
// One audio packet carries block and data in 1280 bytes.
constexpr size_t kAudioPacketMax = 1280;
constexpr size_t kAudioDataMax = kAudioPacketMax - kAudioInfoSize;
// An information block of the library is at most 65535 bytes.
constexpr size_t kVideoInfoMax = 65535;

struct AudioInfo {
    AudioCodec codec = AudioCodec::None;
    uint16_t dataSize = 0;
    uint32_t crc = 0;
    int64_t ptsUs = 0;
    int64_t sentUs = 0;
};

uint32_t crc32(const uint8_t* data, size_t size);

// Empty when the block would not fit the library's 16-bit information size.
std::vector<uint8_t> encodeVideoInfo(const VideoInfo& info);
// False when the block is short, of another version or its lengths do not add up.
bool decodeVideoInfo(const uint8_t* p, size_t size, VideoInfo& out);

// The description alone, for a control message (empty extras fit easily; a
// configuration above the message size is left to the key frames).
std::vector<uint8_t> encodeStreamDesc(const StreamDesc& d);
bool decodeStreamDesc(const uint8_t* p, size_t size, StreamDesc& out);

void encodeAudioInfo(const AudioInfo& info, uint8_t out[kAudioInfoSize]);
bool decodeAudioInfo(const uint8_t* p, size_t size, AudioInfo& out);

}  // namespace vidtools
