// Video chunk recovery between peers that both agreed to it at login, its protocol
// in one place: the camera keeps what it sent lately and sends chunks again on
// request; the viewer finds what is missing, asks for it while it can still
// arrive in time, and settles every frame by its deadline (docs/recovery.md).
//
// server/, client/, wait/, ioctrl/ and api/ call these functions; nothing outside
// this folder touches the record's recovery state (record/recovery_state.hpp).
// Each function says which thread runs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/wire.hpp"
#include "queue/packet_queue.hpp"
#include "record/av_info.hpp"

namespace vidlane {

// --- whether a channel runs it (agreement.cpp) ---------------------------------

// Whether recovery runs on the channel now: both ends agreed at login and this end
// has not turned it off since.
bool recoveryActive(const AVInfo& r);
// A start, before the channel's threads run: takes the choice made for this one
// channel (avPresetChannelRecovery), or else the process default.
void recoveryChoose(AVInfo& r, int SID, uint8_t channel);
// Client start: offers recovery in the login request when this end wants it.
void recoveryOffer(AVInfo& r, uint8_t* request);
// Server receive thread, for a login it accepts: agrees in the response when the
// request offered recovery and this end wants it; any other gets the plain echo.
void recoveryAnswer(AVInfo& r, const uint8_t* request, size_t len, uint8_t* response);
// Client receive thread: takes the login response's answer, once; an echo of the
// offer is no answer.
void recoveryTakeAnswer(AVInfo& r, const uint8_t* response, size_t len);

// --- the viewer's receive thread (viewer_receive.cpp) ---------------------------

// How long the receive thread's next read may wait (ms): short while recovery has
// work open, so that it can ask in time.
int recoveryReadTimeoutMs(AVInfo& r);

// What recovery saw of one video chunk the receive thread took in; the steps
// below do nothing for a chunk of a channel that was not tracked.
struct ChunkSeen {
    bool tracked = false;  // recovery ran on the channel when the chunk came
    bool resent = false;   // it answers a request
    uint32_t reqNo = 0;    // the request it answers
};
// First look at a chunk that decoded: notes the camera's pacing mark and whether
// it was resent.
ChunkSeen recoverySeeChunk(AVInfo& r, const uint8_t* pkt, size_t len);
// The chunk found the queue at its limit: its frame is still followed (and earlier
// ones end), so that it is asked for once there is room and settled by its
// deadline.
void recoveryOnChunkDropped(AVInfo& r, const ChunkSeen& s, const protoHead& h);
// The chunk belongs to a frame the frames-by-number reader has passed: a resent
// one came too late.
void recoveryOnStaleChunk(AVInfo& r, const ChunkSeen& s);
// Marks the chunk arrived; Duplicate or TooLate when it is not to be queued.
RecvTracker::Verdict recoveryOnChunk(AVInfo& r, const ChunkSeen& s, const protoHead& h);
// The chunk marked arrived could not be queued after all: it is missing again.
void recoveryUnmarkChunk(AVInfo& r, const ChunkSeen& s, const protoHead& h);
// After every read: wakes waiters for a frame whose deadline passed, and asks for
// the chunks found missing and due (at most once a millisecond).
void recoveryRequestTick(AVInfo& r);

// --- the readers' questions (viewer_readers.cpp) ---------------------------------

// Whether a reader should stop waiting for frame frmNo: its deadline passed, or
// it is older than anything still followed.
bool recoveryGivenUp(AVInfo& r, uint32_t frmNo, uint64_t nowUs);
// The number of frames from frmNo on of which nothing is queued in q and that are
// given up, at most as many as are followed.
uint32_t recoveryLostRun(AVInfo& r, PacketQueue* q, uint32_t frmNo, uint64_t nowUs);
// A reader is done with every frame up to frmNo.
void recoverySettle(AVInfo& r, uint32_t frmNo);
// avClientCleanBuf dropped what arrived: what is still wanted is found missing anew.
void recoveryForget(AVInfo& r);

// --- the camera (camera_resend.cpp) ----------------------------------------------

// Server receive thread: a chunk request from the viewer, handed to the send
// thread (dropped and counted when recovery does not run or it is malformed).
void recoveryOnChunkRequest(AVInfo& r, const uint8_t* pkt, size_t len);
// The holder of the send turn, for a chunk sent the first time: a viewer that
// agreed is told the pacing in its header; any other sees the original header.
void recoveryMarkFirstSend(const AVInfo& r, uint8_t* pkt);
// The holder of the send turn, while recovery runs: keeps a packet just sent for
// resending, and earns resend credit by it.
void recoveryKeepSent(AVInfo& r, NodePtr node);
// The holder of the send turn: whether resends wait to go (a request queued or an
// answer under way).
bool recoveryResendPending(const AVInfo& r);

// What the send thread's resend step did.
struct ResendStep {
    bool sent = false;    // a chunk was written again
    int written = 0;      // the write's result, when sent
    bool paced = false;   // sent without credit: pace it like a new packet
    uint64_t heldUs = 0;  // resends wait this long for their share (nothing sent)
};
// The send thread, before every new chunk: sends the next chunk asked for again
// that the resend bounds let go, if any (nothing while recovery does not run).
ResendStep recoveryResendStep(AVInfo& r);

// --- the application's calls and the statistics (recovery_calls.cpp) -------------

// avSetRecoveryDefault: the default for channels started later. 0.
int setRecoveryDefault(int enable);
// avPresetChannelRecovery: 0, AV_ER_INVALID_ARG or AV_ER_MEM_INSUFF.
int presetChannelRecovery(int SID, uint8_t channel, int enable);
// avSetChannelRecovery: 0 or AV_ER_INVALID_ARG.
int setChannelRecovery(int avIndex, int enable);
// avGetChannelRecovery: 0 or AV_ER_INVALID_ARG.
int getChannelRecovery(int avIndex, int* pEnabled, int* pPeerAgreed);
// avSetLatencyBudget: 0 or AV_ER_INVALID_ARG.
int setLatencyBudget(int avIndex, unsigned int budgetMs);
// avGetLatencyBudget: 0 or AV_ER_INVALID_ARG.
int getLatencyBudget(int avIndex, unsigned int* pBudgetMs);
// avSendIOCtrl of a viewer asking its camera for a pacing delay (ms, already
// bounded as the camera takes it): pauses that long are expected within a frame.
void recoveryOnDelayAsked(AVInfo& r, uint16_t ms);
// The viewer's round-trip estimate for the statistics (us; 0: none).
uint32_t recoveryRttUs(const AVInfo& r);

}  // namespace vidlane
