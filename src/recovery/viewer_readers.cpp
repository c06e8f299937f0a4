// What the viewer's readers (avRecvFrameData, avRecvFrameData2) and the waiting
// calls ask of recovery, on the application's reading threads: whether a frame is
// given up, and that a frame is done with.
#include "recovery/recovery.hpp"

namespace vidlane {

bool recoveryGivenUp(AVInfo& r, uint32_t frmNo, uint64_t nowUs) {
    return r.m_recovery.tracker.givenUp(frmNo, nowUs);
}

uint32_t recoveryLostRun(AVInfo& r, PacketQueue* q, uint32_t frmNo, uint64_t nowUs) {
    RecvTracker& tracker = r.m_recovery.tracker;
    uint32_t lost = 0;
    while (lost < RecvTracker::kMaxTracked && PacketQueue_CountFrmNo(q, frmNo + lost) == 0 &&
           tracker.givenUp(frmNo + lost, nowUs)) {
        ++lost;
    }
    return lost;
}

void recoverySettle(AVInfo& r, uint32_t frmNo) {
    r.m_recovery.tracker.settle(frmNo);
}

void recoveryForget(AVInfo& r) {
    r.m_recovery.tracker.forget();
}

}  // namespace vidlane
