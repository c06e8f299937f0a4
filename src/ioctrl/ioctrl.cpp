// STUB: control messages (to be written).
#include "ioctrl/ioctrl.hpp"

namespace vidlane {

int sendIOCtrl(int, uint32_t, const char*, int) { return AV_ER_INVALID_ARG; }
int recvIOCtrl(int, uint32_t*, char*, int, uint32_t) { return AV_ER_INVALID_ARG; }
int sendIOCtrlExit(int) { return AV_ER_INVALID_ARG; }
int ioctrlOnUserMessage(AVInfo&, const uint8_t*, size_t) { return 0; }
int ioctrlOnAck(AVInfo&, const uint8_t*, size_t) { return 0; }

}  // namespace vidlane
