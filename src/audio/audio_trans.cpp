// STUB: audio transmission (to be written).
#include "audio/audio.hpp"

namespace vidlane {

int sendAudioData(int, const char*, int, const void*, int) { return AV_ER_INVALID_ARG; }
int recvAudioData(int, char*, int, char*, int, uint32_t*) { return AV_ER_INVALID_ARG; }
int checkAudioBuf(int) { return AV_ER_INVALID_ARG; }
int __Audio_Send_Slot_Data(AVInfo&, const uint8_t*, uint16_t, const uint8_t*, uint16_t, uint32_t,
                           uint8_t) {
    return 0;
}
int audioOnClientPacket(AVInfo&, const uint8_t*, size_t) { return 0; }

}  // namespace vidlane
