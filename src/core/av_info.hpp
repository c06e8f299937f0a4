// AVInfo, the record of one AV channel, and the audio slot it holds.
//
// Rule: no operation holds two locks. The locks of a record are m_csAudio, the
// frame-queue pointer lock (held only to copy or swap the pointer), and each
// queue's own lock.
//
// Lifetime: the channel table points at a heap record that the channel's threads
// also hold (shared ownership). Releasing a channel empties the table slot (the
// next claim installs a fresh record), so a thread that outlives the bounded stop
// wait only ever touches its own, old record, freed when its last holder lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/frame.hpp"
#include "base/stats.hpp"
#include "pacing/rate_pacer.hpp"
#include "platform/platform.hpp"
#include "queue/packet_queue.hpp"
#include "recovery/recovery.hpp"
#include "vidlane/vidlane.h"
#include "wait/channel_events.hpp"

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

// The frame queue pointer: replaced by avClientCleanBuf and dropped by
// _checkAVClientStoped while channel threads may be using the queue. Users take a
// counted reference, so a queue is freed only after its last user is done with it.
class FrameQueueRef {
  public:
    std::shared_ptr<PacketQueue> get() const {
        std::lock_guard<std::mutex> guard(mu_);
        return q_;
    }
    // Installs q (may be null); the old queue dies with its last user.
    void reset(std::shared_ptr<PacketQueue> q) {
        std::shared_ptr<PacketQueue> old;
        {
            std::lock_guard<std::mutex> guard(mu_);
            old = std::move(q_);
            q_ = std::move(q);
        }
    }
    bool isNull() const {
        std::lock_guard<std::mutex> guard(mu_);
        return q_ == nullptr;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<PacketQueue> q_;
};

// Acknowledgement state of the control message being sent: its frame number
// (low 32 bits) and the result (high 32 bits) in one word, so that matching an
// acknowledgement and completing the message is one step against the next send.
constexpr uint32_t kAckWaiting = 0xFFFFFFFFu;  // -1: waiting
constexpr uint32_t kAckDone = 0;               // acknowledged
inline uint64_t packAck(uint32_t frmNo, uint32_t state) {
    return (static_cast<uint64_t>(state) << 32) | frmNo;
}

struct AVInfo {
    using Flag = std::atomic<uint8_t>;

    std::atomic<int32_t> m_nSID{-1};           // transport session; -1 = record free
    std::atomic<uint32_t> m_nServTag{0};       // server: announced value; client: received
    Flag m_bServer{0};                         // 1 = server channel
    Flag m_bLogin{0};                          // server: login decision, non-zero = accepted
    Flag m_bInvalidSID{0};                     // transport said -14
    std::atomic<uint16_t> m_nDelay{0};         // server: pacing delay, ms
    Flag m_bExit{0};                           // stopping, or transport said -22
    Flag m_bRemoteTimeout{0};                  // transport said -23
    Flag m_bSureExitThread{0};                 // receive thread has ended
    Flag m_bSendThreadExited{0};               // server: send thread ended or none started
    std::atomic<uint32_t> m_nRecvThreadId{0};  // receive thread id
    std::atomic<uint32_t> m_nSendThreadId{0};  // server: send thread id; 0 = none
    // Server credentials, set before the receive thread starts and only read by it.
    std::unique_ptr<std::array<char, 16>> m_pAccount;   // null = any account
    std::unique_ptr<std::array<char, 16>> m_pPassword;  // null = any password
    FrameQueueRef m_pFrameQueue;                        // server: chunks to send; client: received
    std::unique_ptr<PacketQueue> m_pIOCtrlQueue;        // received control messages
    std::atomic<uint32_t> m_nVideoFrmNo{0};             // server: number of the next video frame
    std::atomic<uint32_t> m_nIOCtrlFrmNo{0};            // number of the last control message sent
    uint32_t m_frmNoIOCtrlRcv = 0;   // receive thread only: accepted-message state
    uint32_t m_nVideoReadFrmNo = 0;  // reader only: avRecvFrameData position
    // Frame avRecvFrameData hands out last, and whether it has handed one out yet.
    uint32_t m_nVideoLastOutFrmNo = 0;  // reader only
    uint8_t m_bVideoOut = 0;            // reader only
    // Frame avRecvFrameData is joining across calls in m_pFramePkts (reader only).
    uint32_t m_nVideoJoinHeld = 0;                // distinct packets held; 0 = none
    uint32_t m_nVideoJoinSize = 0;                // its frmSize
    uint16_t m_nVideoJoinInfoSize = 0;            // its frmInfoSize
    std::atomic<uint32_t> m_nVideoReadFrmNo2{0};  // next frame of avRecvFrameData2
    std::atomic<int32_t> m_retResult{-1};         // client: login result, -1 = pending
    std::vector<NodePtr> m_pFramePkts;            // reader only: frame being joined
    std::vector<uint8_t> m_bufMerge;              // reader only: merge buffer, reused

    mutable platform::Mutex m_csAudio;
    AudioSlot m_audioSlots[AUDIO_SLOT_COUNT] VIDLANE_GUARDED_BY(m_csAudio);
    std::atomic<uint32_t> m_nAudioSendFrmNo{0};  // server: number of the next audio frame
    uint32_t m_nAudioRecvCount = 0;              // receive thread only
    std::atomic<uint32_t> m_nAudioReadFrmNo{0};  // client: next audio frame handed out
    uint32_t m_nAudioMaxFrmNo VIDLANE_GUARDED_BY(m_csAudio) = 0;
    uint8_t m_bAudioFrm0Seen = 0;  // receive thread only

    std::atomic<uint8_t> m_nChannel{0};         // transport channel
    Flag m_bServExit{0};                        // avServExit asked a start to give up
    Flag m_bClientExit{0};                      // avClientExit asked a start to give up
    std::atomic<uint16_t> m_nAVIndex{0};        // the record's own index
    Flag m_bIOCtrlSending{0};                   // an avSendIOCtrl is running
    Flag m_bIOCtrlSendExit{0};                  // avSendIOCtrlExit asked it to give up
    std::atomic<uint16_t> m_nDelayInterval{0};  // server: packets between pauses
    std::atomic<uint64_t> m_nIOCtrlWaitFrmNo{packAck(0, kAckDone)};  // see packAck
    AVLoginCallback m_pfnAuth = nullptr;  // server: login decision, or null

    // Events that end the library's polls early (the polls keep their bounds).
    platform::Wake m_wakeLogin;       // login decided / response arrived / closing
    platform::Wake m_wakeIOCtrlAck;   // acknowledgement arrived / closing
    platform::Wake m_wakeIOCtrlRecv;  // control message queued / closing
    platform::Wake m_wakeSend;        // video frame queued / closing
    ChannelEvents m_events;           // what the waiting calls wait for
    RatePacer m_pacer;                // server: send rate, when set

    ChannelRecovery m_recovery;  // video chunk recovery, when both ends agreed

    mutable ChannelCounters m_stats;

    AVInfo() = default;
    AVInfo(const AVInfo&) = delete;
    AVInfo& operator=(const AVInfo&) = delete;

    bool isFree() const { return m_nSID.load(std::memory_order_acquire) < 0; }
    bool isServer() const { return m_bServer.load(std::memory_order_relaxed) == 1; }
    static bool isSet(const Flag& f) { return f.load(std::memory_order_acquire) != 0; }
    bool exiting() const { return isSet(m_bExit); }
    // Sets a closing flag and wakes every poll of the channel so it sees it.
    void setFlag(Flag& f) {
        f.store(1, std::memory_order_release);
        wakeAll();
    }
    void setExit() { setFlag(m_bExit); }
    void wakeAll() {
        m_wakeLogin.signal();
        m_wakeIOCtrlAck.signal();
        m_wakeIOCtrlRecv.signal();
        m_wakeSend.signal();
        eventsOnClosing(m_events);
    }
};

using AVInfoPtr = std::shared_ptr<AVInfo>;

}  // namespace vidlane
