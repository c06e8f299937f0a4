// STUB: frames by number (to be written).
#include "client/client.hpp"

namespace vidlane {

int recvFrameData2(int, char*, int, int*, uint32_t*, char*, uint32_t, uint32_t*, uint32_t*) {
    return AV_ER_INVALID_ARG;
}

}  // namespace vidlane
