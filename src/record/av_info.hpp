// AVInfo, the record of one AV channel: the channel's own members, composed with
// the state each subsystem keeps, all in this folder (below core, above base).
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

#include "base/frame.hpp"
#include "base/stats.hpp"
#include "platform/platform.hpp"
#include "queue/frame_queue_ref.hpp"
#include "queue/packet_queue.hpp"
#include "record/audio_state.hpp"
#include "record/ioctrl_state.hpp"
#include "record/recovery_state.hpp"
#include "record/video_recv_state.hpp"
#include "record/video_send_state.hpp"
#include "record/wait_state.hpp"
#include "vidlane/vidlane.h"

namespace vidlane {

// The channel's own members; each subsystem's are in the state it is composed of.
struct AVInfo : AudioState, IOCtrlState, VideoSendState, VideoRecvState {
    using Flag = std::atomic<uint8_t>;

    std::atomic<int32_t> m_nSID{-1};           // transport session; -1 = record free
    std::atomic<uint8_t> m_nChannel{0};        // transport channel
    std::atomic<uint16_t> m_nAVIndex{0};       // the record's own index
    std::atomic<uint32_t> m_nServTag{0};       // server: announced value; client: received
    Flag m_bServer{0};                         // 1 = server channel
    Flag m_bLogin{0};                          // server: login decision, non-zero = accepted
    std::atomic<int32_t> m_retResult{-1};      // client: login result, -1 = pending
    Flag m_bInvalidSID{0};                     // transport said -14
    Flag m_bExit{0};                           // stopping, or transport said -22
    Flag m_bRemoteTimeout{0};                  // transport said -23
    Flag m_bSureExitThread{0};                 // receive thread has ended
    Flag m_bServExit{0};                       // avServExit asked a start to give up
    Flag m_bClientExit{0};                     // avClientExit asked a start to give up
    std::atomic<uint32_t> m_nRecvThreadId{0};  // receive thread id
    // Server credentials, set before the receive thread starts and only read by it.
    std::unique_ptr<std::array<char, 16>> m_pAccount;   // null = any account
    std::unique_ptr<std::array<char, 16>> m_pPassword;  // null = any password
    AVLoginCallback m_pfnAuth = nullptr;                // server: login decision, or null
    FrameQueueRef m_pFrameQueue;                        // server: chunks to send; client: received

    // Ends the login polls early (they keep their bounds): decided, answered, closing.
    platform::Wake m_wakeLogin;
    ChannelEvents m_events;      // what the waiting calls wait for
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
