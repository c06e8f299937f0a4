// A client channel's video receiving: where each of the two readers stands in
// the frame queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "queue/packet_queue.hpp"

namespace vidlane {

// Owned by the thread reading with avRecvFrameData: no other thread touches these.
struct VideoReaderState {
    uint32_t m_nVideoReadFrmNo = 0;  // avRecvFrameData position
    // Frame avRecvFrameData hands out last, and whether it has handed one out yet.
    uint32_t m_nVideoLastOutFrmNo = 0;
    uint8_t m_bVideoOut = 0;
    // Frame avRecvFrameData is joining across calls in m_pFramePkts.
    uint32_t m_nVideoJoinHeld = 0;      // distinct packets held; 0 = none
    uint32_t m_nVideoJoinSize = 0;      // its frmSize
    uint16_t m_nVideoJoinInfoSize = 0;  // its frmInfoSize
    std::vector<NodePtr> m_pFramePkts;  // frame being joined
    std::vector<uint8_t> m_bufMerge;    // merge buffer, reused
};

struct VideoRecvState : VideoReaderState {
    std::atomic<uint32_t> m_nVideoReadFrmNo2{0};  // next frame of avRecvFrameData2
};

}  // namespace vidlane
