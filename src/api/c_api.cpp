// The exported C functions: one-line forwarders into the C++ internals. No
// exception crosses this boundary; running out of memory becomes AV_ER_MEM_INSUFF.
#include "api/c_boundary.hpp"
#include "audio/audio.hpp"
#include "client/client.hpp"
#include "core/library.hpp"
#include "ioctrl/ioctrl.hpp"
#include "server/server.hpp"
#include "vidlane/vidlane.h"

using namespace vidlane;

extern "C" {

// The lambda may capture by reference because guarded runs it before returning. The av prefix
// keeps the exported names apart from the vidlane functions, so the unqualified call inside
// reaches the internal one and does not recurse.
int avInitialize(int n) noexcept {
    return guarded([&] { return initialize(n); });
}
// Releasing the channels also closes the descriptors avGetEventFd handed out, so event loops must
// drop them before this call.
int avDeInitialize(void) noexcept {
    return guarded([&] { return deInitialize(); });
}
// Returns a compile-time constant and touches no library state, so it needs no guard and works
// before avInitialize.
int avGetAVApiVer(void) noexcept {
    return VIDLANE_API_VERSION;
}
int avServSetMaxBufSize(int kb) noexcept {
    return guarded([&] { return servSetMaxBufSize(kb); });
}
int avClientSetMaxBufSize(int kb) noexcept {
    return guarded([&] { return clientSetMaxBufSize(kb); });
}

int avServStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
                uint32_t servTag, uint8_t channel) noexcept {
    return guarded([&] { return servStart(SID, account, password, timeoutSec, servTag, channel); });
}
int avServStart2(int SID, AVLoginCallback pfnAuth, uint32_t timeoutSec, uint32_t servTag,
                 uint8_t channel) noexcept {
    return guarded([&] { return servStart2(SID, pfnAuth, timeoutSec, servTag, channel); });
}
// With no result to return, a failure inside is dropped and the caller cannot learn of it.
void avServStop(int avIndex) noexcept {
    guardedVoid([&] { servStop(avIndex); });
}
// Addressed by the same SID and channel that avServStart takes, so the caller needs no avIndex.
void avServExit(int SID, uint8_t channel) noexcept {
    guardedVoid([&] { servExit(SID, channel); });
}
// Success means the frame was accepted into the queue, not sent: the send thread writes its chunks
// later, and the two steps have separate counters.
int avSendFrameData(int avIndex, const char* frameData, int dataSize, const void* frmInfo,
                    int frmInfoSize) noexcept {
    return guarded(
        [&] { return sendFrameData(avIndex, frameData, dataSize, frmInfo, frmInfoSize); });
}
// Both values are 16 bits wide, so a larger argument wraps before it gets here: 70000 arrives as
// 4464.
int avServSetDelayInterval(int avIndex, uint16_t nDelayInterval, uint16_t nDelay) noexcept {
    return guarded([&] { return servSetDelayInterval(avIndex, nDelayInterval, nDelay); });
}
int avSendAudioData(int avIndex, const char* audioData, int dataSize, const void* frmInfo,
                    int frmInfoSize) noexcept {
    return guarded(
        [&] { return sendAudioData(avIndex, audioData, dataSize, frmInfo, frmInfoSize); });
}

int avClientStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
                  uint32_t* pServTag, uint8_t channel) noexcept {
    return guarded(
        [&] { return clientStart(SID, account, password, timeoutSec, pServTag, channel); });
}
void avClientStop(int avIndex) noexcept {
    guardedVoid([&] { clientStop(avIndex); });
}
void avClientExit(int SID, uint8_t channel) noexcept {
    guardedVoid([&] { clientExit(SID, channel); });
}
// FrmInfoMaxSize is unsigned here but a signed int in avRecvAudioData, so a negative size turns
// into a huge one on this path.
int avRecvFrameData(int avIndex, char* frameData, int bufMaxSize, char* frmInfo,
                    uint32_t FrmInfoMaxSize, uint32_t* pFrmNo) noexcept {
    return guarded([&] {
        return recvFrameData(avIndex, frameData, bufMaxSize, frmInfo, FrmInfoMaxSize, pFrmNo);
    });
}
int avClientCleanBuf(int avIndex) noexcept {
    return guarded([&] { return clientCleanBuf(avIndex); });
}
// The reader that AV_EVENT_FRAME_BY_NUMBER belongs to, whereas AV_EVENT_FRAME belongs to
// avRecvFrameData. Several parameters share the type uint32_t*, so the compiler would not notice
// two of them swapped in this call.
int avRecvFrameData2(int avIndex, char* frameData, int inBufSize, int* pActualFrameSize,
                     uint32_t* pExpectedFrameSize, char* frmInfo, uint32_t FrmInfoMaxSize,
                     uint32_t* pActualFrmInfoSize, uint32_t* pFrmNo) noexcept {
    return guarded([&] {
        return recvFrameData2(avIndex, frameData, inBufSize, pActualFrameSize, pExpectedFrameSize,
                              frmInfo, FrmInfoMaxSize, pActualFrmInfoSize, pFrmNo);
    });
}
int avRecvAudioData(int avIndex, char* audioData, int dataMaxSize, char* frmInfo,
                    int FrmInfoMaxSize, uint32_t* pFrmNo) noexcept {
    return guarded([&] {
        return recvAudioData(avIndex, audioData, dataMaxSize, frmInfo, FrmInfoMaxSize, pFrmNo);
    });
}
int avCheckAudioBuf(int avIndex) noexcept {
    return guarded([&] { return checkAudioBuf(avIndex); });
}

int avSendIOCtrl(int avIndex, uint32_t ioType, const char* ioCtrlBuf, int ioCtrlBufSize) noexcept {
    return guarded([&] { return sendIOCtrl(avIndex, ioType, ioCtrlBuf, ioCtrlBufSize); });
}
// timeoutMs is unsigned, unlike that of avWaitEvents, where a negative value means no limit: -1
// passed here arrives as 4294967295.
int avRecvIOCtrl(int avIndex, uint32_t* pioType, char* ioCtrlBuf, int bufMaxSize,
                 uint32_t timeoutMs) noexcept {
    return guarded([&] { return recvIOCtrl(avIndex, pioType, ioCtrlBuf, bufMaxSize, timeoutMs); });
}
int avSendIOCtrlExit(int avIndex) noexcept {
    return guarded([&] { return sendIOCtrlExit(avIndex); });
}

}  // extern "C"
