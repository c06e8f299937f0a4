// The audio slot table: 256 frames keyed by frame number. Every operation takes
// m_csAudio once, for one pass over the table, and calls nothing else under it.
#include <cstring>
#include <mutex>
#include <new>

#include "audio/audio.hpp"
#include "base/trace.hpp"

namespace vidlane {

namespace {
using Guard = platform::MutexLock;

// The cast folds both bounds into one comparison: -1, the "no slot" result of the searches,
// becomes 4294967295 and fails it just as 256 does.
bool inRange(int slotIdx) {
    return static_cast<unsigned>(slotIdx) < AUDIO_SLOT_COUNT;
}

// a - b, taken as signed, is above 0. Two numbers 2^31 apart are each older than
// the other and neither is newer.
bool isNewer(uint32_t a, uint32_t b) {
    // The a != b test is needed because isOlder is false for equal numbers as well. Across the
    // wrap, isNewer(0, 0xFFFFFFFF) is true, since the difference taken modulo 2^32 is 1.
    return a != b && !isOlder(a, b);
}
}  // namespace

// Claims the first empty slot, or else evicts the oldest filled one. Slots claimed for writing or
// reading are passed over, so -1 means all 256 are claimed. The caller must follow with
// __Audio_Fill_Slot_Data or audioHandBackSlot; a slot left in AUDIO_SLOT_FOR_WRITE is not picked
// by later searches.
int __Audio_Get_Empty_Slot(AudioState& r) {
    Guard guard(r.m_csAudio);
    int result = -1;
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
        const AudioSlot& s = r.m_audioSlots[i];
        // An empty slot wins even over an older candidate already noted. With frames 7 and 5 in
        // slots 0 and 1 and slot 2 empty the result is 2; were every slot filled, with 5 the
        // oldest number, it would be 1.
        if (s.state == AUDIO_SLOT_EMPTY) {
            result = i;
            break;
        }
        // Strictly older only: on a tie the lower index stays the candidate.
        if (s.state == AUDIO_SLOT_FILLED &&
            (result < 0 || isNewer(r.m_audioSlots[result].frmNo, s.frmNo))) {
            result = i;
        }
    }
    // The state changes under the same lock as the search, so two threads cannot claim one slot.
    if (result >= 0) r.m_audioSlots[result].state = AUDIO_SLOT_FOR_WRITE;
    return result;
}

// Stores a frame in a slot claimed by __Audio_Get_Empty_Slot. Every failure leaves the slot's
// state alone, so the caller still owns its claim and has to hand it back.
int __Audio_Fill_Slot_Data(AVInfo& r, int slotIdx, const uint8_t* audioData, uint16_t dataSize,
                           const uint8_t* frmInfo, uint16_t frmInfoSize, uint32_t frmNo) {
    Guard guard(r.m_csAudio);
    if ((dataSize > 0 && audioData == nullptr) || (frmInfoSize > 0 && frmInfo == nullptr)) {
        TraceHook(0, "__Audio_Fill_Slot_Data INVALID (dataSize = %d, frmInfoSize = %d)", dataSize,
                  frmInfoSize);
        return AV_ER_INVALID_ARG;
    }
    // Callers pass a claimed index, but a wild one must not reach past the table.
    if (!inRange(slotIdx) || r.m_audioSlots[slotIdx].state != AUDIO_SLOT_FOR_WRITE) {
        TraceHook(0, "AUDIO_SLOT_FOR_WRITE INVALID (avIndex = %d, slotIdx = %d)",
                  r.m_nAVIndex.load(), slotIdx);
        return AV_ER_INVALID_ARG;
    }
    AudioSlot& s = r.m_audioSlots[slotIdx];
    // The evicted frame's block goes before the new one is requested. If that allocation fails,
    // the slot has sizes but no block, which readers do not meet because its state is still
    // AUDIO_SLOT_FOR_WRITE.
    s.buf.reset();
    s.dataSize = dataSize;
    s.frmInfoSize = frmInfoSize;
    // Two 16-bit sizes can add up to 131070, more than 16 bits hold.
    const size_t total = static_cast<size_t>(frmInfoSize) + dataSize;
    // An empty frame keeps no block; read-out copies nothing for it.
    if (total > 0) {
        s.buf.reset(new (std::nothrow) uint8_t[total]);
        if (!s.buf) {
            TraceHook(0, "AV_ER_MEM_INSUFF (memsize request = %d)", static_cast<int>(total));
            return AV_ER_MEM_INSUFF;
        }
        if (frmInfoSize > 0) std::memcpy(s.buf.get(), frmInfo, frmInfoSize);
        if (dataSize > 0) std::memcpy(s.buf.get() + frmInfoSize, audioData, dataSize);
    }
    s.state = AUDIO_SLOT_FILLED;
    s.frmNo = frmNo;
    return 0;
}

// Claims the slot it finds: in AUDIO_SLOT_FOR_READ it can be neither evicted nor found again until
// __Audio_Retrive_Slot_Data or audioHandBackSlot releases it.
int __Audio_Find_Slot(AudioState& r, uint32_t frmNo) {
    Guard guard(r.m_csAudio);
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
        AudioSlot& s = r.m_audioSlots[i];
        if (s.state == AUDIO_SLOT_FILLED && s.frmNo == frmNo) {
            s.state = AUDIO_SLOT_FOR_READ;
            return i;
        }
    }
    return -1;
}

// Copies out a frame claimed for reading and releases the claim. Returns the data size, which may
// be 0, or a negative error that leaves the slot in AUDIO_SLOT_FOR_READ for the caller to hand
// back.
int __Audio_Retrive_Slot_Data(AVInfo& r, int slotIdx, uint8_t* audioData, int dataMaxSize,
                              uint8_t* frmInfo, int* FrmInfoMaxSize, int mode) {
    Guard guard(r.m_csAudio);
    const int infoMax = FrmInfoMaxSize != nullptr ? *FrmInfoMaxSize : 0;
    if ((dataMaxSize > 0 && audioData == nullptr) || (infoMax > 0 && frmInfo == nullptr) ||
        !inRange(slotIdx)) {
        TraceHook(
            0, "Retrive AV_ER_INVALID_ARG (dataMaxSize = %d, *FrmInfoMaxSize = %d, slotIdx = %d)",
            dataMaxSize, infoMax, slotIdx);
        return AV_ER_INVALID_ARG;
    }
    AudioSlot& s = r.m_audioSlots[slotIdx];
    if (s.state != AUDIO_SLOT_FOR_READ) {
        TraceHook(0, "Retrive AV_ER_INVALID_ARG 2 (avIndex = %d, slotIdx = %d)",
                  r.m_nAVIndex.load(), slotIdx);
        return AV_ER_INVALID_ARG;
    }
    // Audio data is never cut: a short buffer fails here, before either buffer or *FrmInfoMaxSize
    // is written.
    if (static_cast<int>(s.dataSize) > dataMaxSize) {
        TraceHook(0, "dataMaxSize insuff (dataMaxSize = %d)", dataMaxSize);
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    // A negative capacity stays negative and is stopped by the infoCopy > 0 test before the cast
    // to size_t.
    int infoCopy = infoMax;
    // With 20 bytes held and room for 32, *FrmInfoMaxSize becomes 20; with room for 8 it stays 8,
    // the number of bytes copied.
    if (infoMax >= static_cast<int>(s.frmInfoSize)) {
        infoCopy = s.frmInfoSize;
        if (FrmInfoMaxSize != nullptr) *FrmInfoMaxSize = s.frmInfoSize;
    }
    // A block larger than the caller's capacity is cut to it.
    if (s.frmInfoSize > 0 && frmInfo != nullptr && infoCopy > 0) {
        std::memcpy(frmInfo, s.buf.get(), static_cast<size_t>(infoCopy));
    }
    if (s.dataSize > 0) std::memcpy(audioData, s.buf.get() + s.frmInfoSize, s.dataSize);
    // Removal changes the state alone; the block stays allocated until the slot is filled again or
    // cleared.
    s.state = mode == AUDIO_READ_REMOVE ? AUDIO_SLOT_EMPTY : AUDIO_SLOT_FILLED;
    return s.dataSize;
}

int __Audio_Count_Filled_Slots(AudioState& r) {
    Guard guard(r.m_csAudio);
    int n = 0;
    for (const AudioSlot& s : r.m_audioSlots) n += s.state == AUDIO_SLOT_FILLED ? 1 : 0;
    return n;
}

// Lists the numbers from first up to but excluding end that no filled slot holds, in rising order.
// For 10 to 14 with 11 and 13 stored, out gets 10 and 12 and the result is 2. out needs room for
// end - first entries, at most 255.
int __Audio_Find_Missing_FrmNo(AudioState& r, uint32_t first, uint32_t end, uint32_t* out) {
    Guard guard(r.m_csAudio);
    const uint32_t n = end - first;
    // Also catches an end just below first: 5 - 10 wraps to 4294967291.
    if (n >= AUDIO_SLOT_COUNT) return 0;
    bool present[AUDIO_SLOT_COUNT] = {};
    for (const AudioSlot& s : r.m_audioSlots) {
        // Plain unsigned comparison: a range never spans the wrap (see the loss check).
        if (s.state == AUDIO_SLOT_FILLED && s.frmNo >= first && s.frmNo - first < 256u) {
            present[s.frmNo - first] = true;
        }
    }
    int count = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (!present[k]) out[count++] = first + k;
    }
    return count;
}

void __Audio_Update_Max_FrmNo(AudioState& r, uint32_t frmNo) {
    Guard guard(r.m_csAudio);
    if (isNewer(frmNo, r.m_nAudioMaxFrmNo)) r.m_nAudioMaxFrmNo = frmNo;
}

uint32_t audioMaxFrmNo(AudioState& r) {
    Guard guard(r.m_csAudio);
    return r.m_nAudioMaxFrmNo;
}

// Gives up a claim by emptying the slot, so its frame is dropped, not put back. The state test
// leaves a slot alone that has moved on from the caller's claim.
void audioHandBackSlot(AudioState& r, int slotIdx, uint8_t claimedState) {
    if (!inRange(slotIdx)) return;
    Guard guard(r.m_csAudio);
    AudioSlot& s = r.m_audioSlots[slotIdx];
    if (s.state == claimedState) s.state = AUDIO_SLOT_EMPTY;
}

bool audioHoldsFrame(AudioState& r, uint32_t frmNo) {
    Guard guard(r.m_csAudio);
    for (const AudioSlot& s : r.m_audioSlots) {
        if (s.state == AUDIO_SLOT_FILLED && s.frmNo == frmNo) return true;
    }
    return false;
}

// Claims the slot holding frmNo for reading. When it returns -1, *newer is the full count of later
// filled frames; after a hit the scan has stopped early and the count is partial.
int audioFindNext(AudioState& r, uint32_t frmNo, int* newer) {
    Guard guard(r.m_csAudio);
    int found = -1;
    int later = 0;
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
        AudioSlot& s = r.m_audioSlots[i];
        if (s.state != AUDIO_SLOT_FILLED) continue;
        if (s.frmNo == frmNo) {
            found = i;
            break;
        }
        later += isNewer(s.frmNo, frmNo) ? 1 : 0;
    }
    if (found >= 0) r.m_audioSlots[found].state = AUDIO_SLOT_FOR_READ;
    *newer = later;
    return found;
}

// The frame at readFrmNo itself counts: with 4, 5 and 7 filled and readFrmNo 5, the result is 2.
int audioCountWaiting(AudioState& r, uint32_t readFrmNo) {
    Guard guard(r.m_csAudio);
    int n = 0;
    for (const AudioSlot& s : r.m_audioSlots) {
        n += s.state == AUDIO_SLOT_FILLED && !isOlder(s.frmNo, readFrmNo) ? 1 : 0;
    }
    return n;
}

}  // namespace vidlane
