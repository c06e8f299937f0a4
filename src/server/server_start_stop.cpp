// A server channel's start, stop and exit, on the application's threads:
// avServStart and avServStart2 open the channel and wait for its login, then
// start the send thread; avServStop closes it; avServExit makes a start give up.
#include "base/trace.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"
#include "server/server.hpp"

namespace vidlane {

namespace {

constexpr uint32_t kLoginPollMs = 50;
constexpr int kSendStartFailRounds = 60;

// A credential as the server keeps it: at most 15 characters in a zeroed block.
std::unique_ptr<std::array<char, 16>> storeCredential(const char* s) {
    if (s == nullptr) return nullptr;
    auto block = std::make_unique<std::array<char, 16>>();
    block->fill('\0');
    for (size_t i = 0; i < block->size() - 1 && s[i] != '\0'; ++i) (*block)[i] = s[i];
    return block;
}

// Waits for an accepted login. 0 once accepted, else the code that ended the wait.
int waitLogin(AVInfo& r, uint32_t timeoutSec, uint32_t pollLimit) {
    if (AVInfo::isSet(r.m_bLogin)) return 0;
    uint32_t polls = 0;
    for (;;) {
        if (const int code = channelClosingCode(r); code != 0) return code;
        if (AVInfo::isSet(r.m_bServExit)) {
            r.m_bServExit.store(0);
            return AV_ER_SERVER_ABORTED;
        }
        if (timeoutSec != 0) {
            if (polls > pollLimit) return AV_ER_WAIT_TIMEOUT;
            ++polls;
        }
        platform::sleepMs(platform::SleepSite::ServLoginWait, kLoginPollMs, &r.m_wakeLogin);
        if (AVInfo::isSet(r.m_bLogin)) return 0;
    }
}

// Claims a record, starts the receive thread, waits for the login and starts the
// send thread. The channel's index, or the code that ended the start.
int startServer(int SID, const char* account, const char* password, bool withCallback,
                AVLoginCallback pfnAuth, uint32_t timeoutSec, uint32_t servTag, uint8_t channel) {
    if (SID < 0) return AV_ER_INVALID_ARG;
    if (!tableInitialized()) return AV_ER_NOT_INITIALIZED;
    AVInfoPtr r;
    const int index = claimRecord(SID, channel, true, &r);
    if (index < 0) return index;
    recoveryChoose(*r, SID, channel);
    r->m_nServTag.store(servTag);
    if (withCallback) r->m_pfnAuth = pfnAuth;
    sessionChannelRestart(SID, channel);
    if (!withCallback) {
        r->m_pAccount = storeCredential(account);
        r->m_pPassword = storeCredential(password);
    }

    const uint32_t recvId = platform::startThread([r] { _AVthreadServRecv(r); }, "vl-serv-recv");
    TraceHook(0, "[avServStart] 1\n");
    if (recvId == 0) {
        TraceHook(0, "[_AVthreadServRecv] Error: _AVthreadServRecv thread create failed!\n");
        _releaseAVInfo(index, r);
        return AV_ER_THREAD_CREATE_FAILED;
    }
    r->m_nRecvThreadId.store(recvId);

    const uint64_t timeoutMs =
        timeoutSec < 4294967u ? static_cast<uint64_t>(timeoutSec) * 1000u : 4294967295u;
    const uint32_t pollLimit = static_cast<uint32_t>(timeoutMs / kLoginPollMs);
    const int waited = waitLogin(*r, timeoutSec, pollLimit);
    if (waited != 0) {
        _waitAVThreadExit(*r);
        _releaseAVInfo(index, r);
        return waited;
    }

    TraceHook(0, "[avServStart] 2\n");
    const uint32_t sendId =
        platform::startThread([r] { _AVthreadServSendFrame(r); }, "vl-serv-send");
    if (sendId == 0) {
        TraceHook(0,
                  "[_AVthreadServSendFrame] Error: _AVthreadServSendFrame thread create failed!\n");
        r->setExit();
        waitRecvThreadExit(*r, kSendStartFailRounds);
        _releaseAVInfo(index, r);
        return AV_ER_THREAD_CREATE_FAILED;
    }
    r->m_nSendThreadId.store(sendId);
    TraceHook(0, "[avServStart] 3\n");
    lib().serverStarted.store(1);
    return index;
}

}  // namespace

int servStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
              uint32_t servTag, uint8_t channel) {
    return startServer(SID, account, password, false, nullptr, timeoutSec, servTag, channel);
}

int servStart2(int SID, AVLoginCallback pfnAuth, uint32_t timeoutSec, uint32_t servTag,
               uint8_t channel) {
    return startServer(SID, nullptr, nullptr, true, pfnAuth, timeoutSec, servTag, channel);
}

void servStop(int avIndex) {
    AVInfoPtr r = usedRecordAt(avIndex);
    if (!r) return;
    stopChannel(avIndex, r);
}

void servExit(int SID, uint8_t channel) {
    if (!tableInitialized()) return;
    if (AVInfoPtr r = findBySession(SID, channel)) {
        r->m_bServExit.store(1);
        r->m_wakeLogin.signal();
    }
}

}  // namespace vidlane
