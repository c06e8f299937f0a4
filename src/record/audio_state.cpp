/*
 * Both functions walk the whole slot table under m_csAudio; after __Audio_Free_Slot_Buffers a slot
 * can still say AUDIO_SLOT_FILLED while its buf is null.
 */
#include "record/audio_state.hpp"

namespace vidlane {

void __Audio_Clear_Slots(AudioState& a) {
    platform::MutexLock guard(a.m_csAudio);
    for (AudioSlot& s : a.m_audioSlots) {
        s.buf.reset();
        s.frmNo = 0;
        s.frmInfoSize = 0;
        s.dataSize = 0;
        s.state = AUDIO_SLOT_EMPTY;
    }
}

void __Audio_Free_Slot_Buffers(AudioState& a) {
    platform::MutexLock guard(a.m_csAudio);
    for (AudioSlot& s : a.m_audioSlots) s.buf.reset();
}

}  // namespace vidlane
