// A channel's audio: the slot table of the frames kept (the camera's for
// answering resend requests, the viewer's for handing out in number order) and
// the frame numbers of both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.hpp"

namespace vidlane {

constexpr int AUDIO_SLOT_COUNT = 256;

enum : uint8_t {
    AUDIO_SLOT_EMPTY = 0,
    AUDIO_SLOT_FOR_WRITE = 1,
    AUDIO_SLOT_FILLED = 2,
    AUDIO_SLOT_FOR_READ = 3,
};

struct AudioSlot {
    uint32_t frmNo = 0;                // frame number held
    uint16_t frmInfoSize = 0;          // bytes of frame information held
    uint16_t dataSize = 0;             // bytes of audio data held
    uint8_t state = AUDIO_SLOT_EMPTY;  // AUDIO_SLOT_*
    std::unique_ptr<uint8_t[]> buf;    // information, then data; null if never stored
};

// Owned by the client's receive thread: no other thread touches these.
struct AudioReceiveThreadState {
    uint32_t m_nAudioRecvCount = 0;
    uint8_t m_bAudioFrm0Seen = 0;
};

struct AudioState : AudioReceiveThreadState {
    mutable platform::Mutex m_csAudio;
    AudioSlot m_audioSlots[AUDIO_SLOT_COUNT] VIDLANE_GUARDED_BY(m_csAudio);
    std::atomic<uint32_t> m_nAudioSendFrmNo{0};  // server: number of the next audio frame
    std::atomic<uint32_t> m_nAudioReadFrmNo{0};  // client: next audio frame handed out
    uint32_t m_nAudioMaxFrmNo VIDLANE_GUARDED_BY(m_csAudio) = 0;
};

// Empties every slot and frees its buffer (a new channel, avClientCleanBuf).
void __Audio_Clear_Slots(AudioState& a);
// Frees the slots' buffers, leaving their states as they are.
void __Audio_Free_Slot_Buffers(AudioState& a);

}  // namespace vidlane
