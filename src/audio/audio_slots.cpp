// STUB: audio slot table (to be written).
#include "audio/audio.hpp"

namespace vidlane {

int __Audio_Get_Empty_Slot(AVInfo&) { return -1; }
int __Audio_Fill_Slot_Data(AVInfo&, int, const uint8_t*, uint16_t, const uint8_t*, uint16_t,
                           uint32_t) {
    return AV_ER_INVALID_ARG;
}
int __Audio_Find_Slot(AVInfo&, uint32_t) { return -1; }
int __Audio_Retrive_Slot_Data(AVInfo&, int, uint8_t*, int, uint8_t*, int*, int) {
    return AV_ER_INVALID_ARG;
}
int __Audio_Count_Filled_Slots(AVInfo&) { return 0; }
int __Audio_Find_Missing_FrmNo(AVInfo&, uint32_t, uint32_t, uint32_t*) { return 0; }
void __Audio_Update_Max_FrmNo(AVInfo&, uint32_t) {}

}  // namespace vidlane
