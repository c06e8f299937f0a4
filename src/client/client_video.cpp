// STUB: video receive and complete frames (to be written).
#include "client/client.hpp"

namespace vidlane {

int _doClientAVTrans(AVInfo&, const uint8_t*, size_t) { return 0; }
int recvFrameData(int, char*, int, char*, uint32_t, uint32_t*) { return AV_ER_INVALID_ARG; }
int clientCleanBuf(int) { return AV_ER_INVALID_ARG; }

}  // namespace vidlane
