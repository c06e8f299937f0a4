// STUB: video queueing, send thread and pacing (to be written).
#include "server/server.hpp"

namespace vidlane {

int sendFrameData(int, const char*, int, const void*, int) { return AV_ER_INVALID_ARG; }
int servSetDelayInterval(int, uint16_t, uint16_t) { return AV_ER_INVALID_ARG; }
void _AVthreadServSendFrame(AVInfoPtr r) { r->m_bSendThreadExited.store(1); }
int _doIOTypeInner(const uint8_t*, size_t, AVInfo&, uint32_t) { return 0; }

}  // namespace vidlane
