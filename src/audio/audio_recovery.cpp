// STUB: audio loss recovery (to be written).
#include "audio/audio.hpp"

namespace vidlane {

void audioLossCheck(AVInfo&, uint32_t) {}
void __Audio_Send_Resend_Request(AVInfo&, const uint32_t*, int) {}
int audioOnResendRequest(AVInfo&, const uint8_t*, size_t) { return 0; }

}  // namespace vidlane
