#include "wire/frame_info.hpp"

#include <algorithm>

extern "C" {
#include <libavutil/crc.h>
}

namespace vidtools {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagKey = 1;
constexpr uint8_t kFlagDesc = 2;
constexpr size_t kVideoFixed = 44;
constexpr size_t kDescFixed = 24;

class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void i64(int64_t v) {
        const auto u = static_cast<uint64_t>(v);
        u32(static_cast<uint32_t>(u));
        u32(static_cast<uint32_t>(u >> 32));
    }
    void bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }

  private:
    std::vector<uint8_t>& out_;
};

// Reads little-endian fields; every read past the end fails and sticks.
class Reader {
  public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    size_t left() const { return n_ - pos_; }
    uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    int64_t i64() {
        const uint64_t lo = u32();
        return static_cast<int64_t>(lo | (static_cast<uint64_t>(u32()) << 32));
    }
    std::vector<uint8_t> bytes(size_t n) {
        if (!need(n)) return {};
        std::vector<uint8_t> b(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return b;
    }

  private:
    bool need(size_t k) {
        if (!ok_ || n_ - pos_ < k) ok_ = false;
        return ok_;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void writeDesc(Writer& w, const StreamDesc& d) {
    w.u8(static_cast<uint8_t>(d.video));
    w.u8(static_cast<uint8_t>(d.audio));
    w.u16(0);
    w.u32(d.width);
    w.u32(d.height);
    w.u32(d.sampleRate);
    w.u8(d.channels);
    w.u8(0);
    w.u16(d.initialPadding);
    w.u16(static_cast<uint16_t>(d.videoExtra.size()));
    w.u16(static_cast<uint16_t>(d.audioExtra.size()));
    w.bytes(d.videoExtra);
    w.bytes(d.audioExtra);
}

bool readDesc(Reader& r, StreamDesc& d) {
    d.video = static_cast<VideoCodec>(r.u8());
    d.audio = static_cast<AudioCodec>(r.u8());
    r.u16();
    d.width = r.u32();
    d.height = r.u32();
    d.sampleRate = r.u32();
    d.channels = r.u8();
    r.u8();
    d.initialPadding = r.u16();
    const size_t videoExtra = r.u16();
    const size_t audioExtra = r.u16();
    d.videoExtra = r.bytes(videoExtra);
    d.audioExtra = r.bytes(audioExtra);
    return r.ok();
}

}  // namespace

const char* codecName(VideoCodec c) {
    switch (c) {
        case VideoCodec::H264:
            return "H.264";
        case VideoCodec::H265:
            return "H.265";
        case VideoCodec::None:
            break;
    }
    return "none";
}

const char* codecName(AudioCodec c) {
    switch (c) {
        case AudioCodec::AAC:
            return "AAC";
        case AudioCodec::Opus:
            return "Opus";
        case AudioCodec::PcmS16le:
            return "PCM s16le";
        case AudioCodec::None:
            break;
    }
    return "none";
}

uint32_t crc32(const uint8_t* data, size_t size) {
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), 0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> encodeVideoInfo(const VideoInfo& info) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.u8(kVersion);
    w.u8(static_cast<uint8_t>(info.codec));
    w.u8(static_cast<uint8_t>((info.key ? kFlagKey : 0) | (info.desc ? kFlagDesc : 0)));
    w.u8(0);
    w.u32(info.dataSize);
    w.u32(info.crc);
    w.u32(0);
    w.i64(info.ptsUs);
    w.i64(info.dtsUs);
    w.i64(info.sentUs);
    size_t descSize = 0;
    if (info.desc) {
        const StreamDesc& d = *info.desc;
        descSize = kDescFixed + d.videoExtra.size() + d.audioExtra.size();
        if (descSize > kVideoInfoMax - kVideoFixed) return {};
    }
    w.u16(static_cast<uint16_t>(descSize));
    w.u16(0);
    if (info.desc) writeDesc(w, *info.desc);
    return out;
}

bool decodeVideoInfo(const uint8_t* p, size_t size, VideoInfo& out) {
    Reader r(p, size);
    if (r.u8() != kVersion) return false;
    out = VideoInfo{};
    out.codec = static_cast<VideoCodec>(r.u8());
    const uint8_t flags = r.u8();
    r.u8();
    out.dataSize = r.u32();
    out.crc = r.u32();
    r.u32();
    out.ptsUs = r.i64();
    out.dtsUs = r.i64();
    out.sentUs = r.i64();
    const size_t descSize = r.u16();
    r.u16();
    if (!r.ok() || r.left() != descSize) return false;
    out.key = (flags & kFlagKey) != 0;
    if ((flags & kFlagDesc) == 0) return descSize == 0;
    StreamDesc d;
    if (!readDesc(r, d) || r.left() != 0) return false;
    out.desc = std::move(d);
    return true;
}

std::vector<uint8_t> encodeStreamDesc(const StreamDesc& d) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.u8(kVersion);
    writeDesc(w, d);
    return out;
}

bool decodeStreamDesc(const uint8_t* p, size_t size, StreamDesc& out) {
    Reader r(p, size);
    if (r.u8() != kVersion) return false;
    StreamDesc d;
    if (!readDesc(r, d) || r.left() != 0) return false;
    out = std::move(d);
    return true;
}

void encodeAudioInfo(const AudioInfo& info, uint8_t out[kAudioInfoSize]) {
    std::vector<uint8_t> b;
    Writer w(b);
    w.u8(kVersion);
    w.u8(static_cast<uint8_t>(info.codec));
    w.u16(info.dataSize);
    w.u32(info.crc);
    w.i64(info.ptsUs);
    w.i64(info.sentUs);
    std::copy(b.begin(), b.end(), out);
}

bool decodeAudioInfo(const uint8_t* p, size_t size, AudioInfo& out) {
    Reader r(p, size);
    if (size < kAudioInfoSize || r.u8() != kVersion) return false;
    out.codec = static_cast<AudioCodec>(r.u8());
    out.dataSize = r.u16();
    out.crc = r.u32();
    out.ptsUs = r.i64();
    out.sentUs = r.i64();
    return r.ok();
}

}  // namespace vidtools
