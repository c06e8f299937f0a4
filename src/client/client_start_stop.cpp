// A client channel's start, stop and exit, on the application's threads:
// avClientStart opens the channel and logs in, retrying the request until the
// response comes; avClientStop closes it; avClientExit makes a start give up.
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

// The receive thread stores the response's result from a uint8_t, so no response can be mistaken
// for this negative value.
constexpr int32_t kLoginPending = -1;

}  // namespace

// Never returns 0, which loginAttemptLimit relies on as it divides by the result. 0 gives 200, 5
// stays 5, 10 gives 20 and 50 gives 60.
uint32_t loginRetryInterval(uint32_t rtt) {
    uint32_t interval = rtt;
    if (interval > 10) interval += 10;
    if (interval == 10) interval = 20;
    if (interval == 0) interval = 200;
    return interval;
}

// With 5 seconds and an interval of 60 ms this is 5000 / 60 + 1 = 84. The caller stops only once
// attempts exceeds the limit, so a timeout of 0 still sends one request.
uint32_t loginAttemptLimit(uint32_t timeoutSec, uint32_t interval) {
    if (timeoutSec == 0) return 0;
    return static_cast<uint32_t>(timeoutSec * 1000u) / interval + 1;
}

int clientStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
                uint32_t* pServTag, uint8_t channel) {
    if (SID < 0) return AV_ER_INVALID_ARG;
    if (!tableInitialized()) return AV_ER_NOT_INITIALIZED;
    AVInfoPtr r;
    const int index = claimRecord(SID, channel, false, &r);
    if (index < 0) return index;
    recoveryChoose(*r, SID, channel);
    sessionChannelRestart(SID, channel);

    // Must run before the login loop: this thread reads the response and sets m_retResult. The
    // lambda holds its own copy of r.
    const uint32_t recvId =
        platform::startThread([r] { _AVthreadClientRecv(r); }, "vl-client-recv");
    if (recvId == 0) {
        TraceHook(0, "[_AVthreadClientRecv %d] Error: _AVthreadClientRecv thread create failed!\n",
                  index);
        _releaseAVInfo(index, r);
        return AV_ER_THREAD_CREATE_FAILED;
    }
    r->m_nRecvThreadId.store(recvId);

    uint8_t request[kLoginRequestSize];
    const size_t requestLen = encodeLoginRequest(account, password, request);
    recoveryOffer(*r, request);
    // Stays the return value if the loop ends on a result that is neither accepted nor refused.
    int pending = AV_ER_NO_LOGIN_RESPONSE;
    const uint32_t interval = loginRetryInterval(sessionRT(SID));
    const uint32_t limit = loginAttemptLimit(timeoutSec, interval);

    uint32_t attempts = 0;
    while (r->m_retResult.load(std::memory_order_acquire) == kLoginPending) {
        if (attempts > limit) {
            pending = AV_ER_WAIT_TIMEOUT;
            break;
        }
        const int written = sessionWrite(*r, request, requestLen);
        if (const int code = transportClosingCode(written); code != 0) {
            pending = code;
            break;
        }
        if (AVInfo::isSet(r->m_bClientExit)) {
            r->m_bClientExit.store(0);
            TraceHook(0, "avClientStart(.): force exit");
            pending = AV_ER_CLIENT_ABORTED;
            break;
        }
        // A login response or clientExit signals m_wakeLogin; a wait cut short still counts as an
        // attempt.
        platform::sleepMs(platform::SleepSite::ClientLoginRetry, interval, &r->m_wakeLogin);
        ++attempts;
    }

    // Read again because the response may land just as the loop gives up: an acceptance then still
    // wins over a timeout or abort, and a refusal replaces their code.
    const int32_t result = r->m_retResult.load(std::memory_order_acquire);
    TraceHook(0, "avClientStart(.), [%d], pAVInfo->m_retResult=%d\n", index, result);
    if (result == kLoginAccepted) {
        if (pServTag != nullptr) *pServTag = r->m_nServTag.load(std::memory_order_relaxed);
        return index;
    }
    if (result == kLoginRefused) pending = AV_ER_LOGIN_REJECTED;
    // The receive thread uses the record, so its exit is waited for before the release.
    _waitAVThreadExit(*r);
    _releaseAVInfo(index, r);
    return pending;
}

void clientStop(int avIndex) {
    AVInfoPtr r = usedRecordAt(avIndex);
    if (!r) return;
    r->setExit();
    TraceHook(0, "avClientStop(%d), m_bSureExitThread=%d\n", avIndex, r->m_bSureExitThread.load());
    stopChannel(avIndex, r);
}

void clientExit(int SID, uint8_t channel) {
    if (AVInfoPtr r = findBySession(SID, channel)) {
        // Set before the signal, so that the woken login loop finds it. The loop tests it after
        // its next write, so one more request may go out first.
        r->m_bClientExit.store(1);
        r->m_wakeLogin.signal();
    }
}

}  // namespace vidlane
