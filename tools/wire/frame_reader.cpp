#include "wire/frame_reader.hpp"

#include "vidlane/vidlane.h"

namespace vidtools {

FrameReader::FrameReader() : frame_(kBufStart), block_(kVideoInfoMax) {}

FrameReader::Read FrameReader::read(int avIndex) {
    Read r;
    int actual = 0;
    uint32_t infoSize = 0;
    r.rc = avRecvFrameData2(avIndex, reinterpret_cast<char*>(frame_.data()),
                            static_cast<int>(frame_.size()), &actual, &r.expected,
                            reinterpret_cast<char*>(block_.data()),
                            static_cast<uint32_t>(block_.size()), &infoSize, &r.frmNo);
    if (r.rc >= 0) {
        size_ = static_cast<size_t>(r.rc);
        info_ = VideoInfo{};
        const bool whole = decodeVideoInfo(block_.data(), infoSize, info_) && size_ == r.expected &&
                           info_.dataSize == size_ && crc32(frame_.data(), size_) == info_.crc;
        r.got = whole ? Got::Frame : Got::Corrupt;
        return r;
    }
    switch (r.rc) {
        case AV_ER_NO_DATA_YET:
            r.got = Got::Nothing;
            break;
        case AV_ER_FRAME_LOST:
            r.got = Got::Lost;
            break;
        case AV_ER_INCOMPLETE_FRAME:
            r.got = Got::Incomplete;
            break;
        case AV_ER_BUFPARA_MAXSIZE_INSUFF:
            if (frame_.size() >= kBufMax) {
                r.got = Got::TooLarge;
            } else {
                // Nothing in it is kept: freed first, so that the old and the new
                // buffer are never held together.
                const size_t grown = frame_.size() * 2;
                r.expected = static_cast<uint32_t>(frame_.size());
                frame_ = std::vector<uint8_t>();
                frame_.resize(grown);
                r.got = Got::Again;
            }
            break;
        default:
            r.got = Got::Failed;
            break;
    }
    return r;
}

void FrameReader::shrink(size_t keepBytes) {
    size_t keep = kBufStart;
    while (keep < keepBytes && keep < kBufMax) keep *= 2;
    if (frame_.size() <= keep) return;
    frame_.resize(keep);
    frame_.shrink_to_fit();
}

}  // namespace vidtools
