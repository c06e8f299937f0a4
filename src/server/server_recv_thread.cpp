// A server channel's receive thread: reads control packets until the channel
// closes and dispatches them: the login (decided and answered here), audio resend
// requests, control messages and their acknowledgements, chunk requests.
#include "audio/audio.hpp"
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "core/session_io.hpp"
#include "ioctrl/ioctrl.hpp"
#include "recovery/recovery.hpp"
#include "server/server.hpp"

namespace vidlane {

namespace {

// A null stored value matches anything; otherwise the strings must be equal.
// got is a login field: 16 bytes, NUL-terminated within them. The comparison
// takes the same time whatever the bytes, so that its time tells nothing of
// the stored value: got's bytes after its first NUL are taken as zero (the
// stored block is zero after its string), then all 16 are compared.
bool credentialMatches(const std::unique_ptr<std::array<char, 16>>& stored,
                       const char (&got)[kLoginFieldSize]) {
    static_assert(kLoginFieldSize == 16);
    if (!stored) return true;
    unsigned diff = 0;
    unsigned live = 0xFF;  // 0xFF until got's first NUL, 0 from there on
    for (size_t i = 0; i < kLoginFieldSize; ++i) {
        const unsigned g = static_cast<unsigned char>(got[i]) & live;
        live &= 0u - ((g + 0xFFu) >> 8);  // kept while g != 0, cleared at g == 0
        diff |= g ^ static_cast<unsigned char>((*stored)[i]);
    }
    return diff == 0;
}

// Writes the login response for result; recovery agrees in it where it may.
int writeLoginResponse(AVInfo& r, const uint8_t* pkt, size_t len, uint8_t result) {
    uint8_t resp[kLoginResponseSize];
    encodeLoginResponse(pkt, r.m_nServTag.load(), result, resp);
    // Agreement only to a client that offered it: any other gets the plain echo.
    if (result == kLoginAccepted) recoveryAnswer(r, pkt, len, resp);
    return sessionWrite(r, resp, sizeof resp);
}

// The login case of _doServAVCtrl: decide, record, answer.
int handleLogin(AVInfo& r, const uint8_t* pkt, size_t len) {
    // Already logged in: answer again with the acceptance, so a client whose one
    // response was lost still completes, but decide nothing anew.
    if (r.m_bLogin.load() == 1) return writeLoginResponse(r, pkt, len, kLoginAccepted);

    const LoginFields fields = decodeLoginFields(pkt, len);
    protoHead head;
    decodeHead(pkt, len, head);
    uint8_t login = 0;
    if (r.m_pfnAuth != nullptr) {
        login = r.m_pfnAuth(fields.account, fields.password);
    } else if (!r.m_pAccount && !r.m_pPassword) {
        login = 1;
    } else if (head.payloadSize < 2 * kLoginFieldSize) {
        login = 0;
    } else {
        // Both compared, so that the time does not tell whether the account matched.
        const bool account = credentialMatches(r.m_pAccount, fields.account);
        const bool password = credentialMatches(r.m_pPassword, fields.password);
        login = (account & password) ? 1 : 0;
    }
    r.m_bLogin.store(login, std::memory_order_release);
    if (login != 0) r.m_wakeLogin.signal();
    const int written =
        writeLoginResponse(r, pkt, len, login != 0 ? kLoginAccepted : kLoginRefused);
    TraceHook(0, "======OPCODE_AV_LOGIN, SID=%d, resp,nRetWrite=%d,avLogin=%d\n", r.m_nSID.load(),
              written, login);
    return written;
}

}  // namespace

void _AVthreadServRecv(const AVInfoPtr& rp) {
    AVInfo& r = *rp;
    TraceHook(0, "  [_AVthreadServRecv %d],SID=%d, CH[%d] Thread started!\n", r.m_nAVIndex.load(),
              r.m_nSID.load(), r.m_nChannel.load());
    uint8_t buf[kMaxPacket];
    do {
        const int n = sessionRead(r, buf, static_cast<int>(sizeof buf), kRecvTimeoutMs);
        const ReadOutcome outcome = classifyRead(r, n);
        if (outcome == ReadOutcome::Stop) break;
        if (outcome == ReadOutcome::Again) continue;
        if (buf[0] != AV_PACKET_CTRL) {
            bump(r.m_stats.droppedOther);
            continue;
        }
        if (markClosing(r, _doServAVCtrl(r, buf, static_cast<size_t>(n)))) break;
    } while (!r.exiting());
    TraceHook(0, "[_AVthreadServRecv %d] exit\n", r.m_nAVIndex.load());
    r.m_bSureExitThread.store(1, std::memory_order_release);
}

int _doServAVCtrl(AVInfo& r, const uint8_t* pkt, size_t len) {
    TraceHook(0, "[_doServAVCtrl] 1:%d  \n", r.m_nAVIndex.load());
    switch (pkt[1]) {
        case OPCODE_AV_LOGIN:
            return handleLogin(r, pkt, len);
        case OPCODE_AV_AUDIO_RESEND:
            audioOnResendRequest(r, pkt, len);
            return 0;
        case OPCODE_AV_IOCTRL_USER:
            return ioctrlOnUserMessage(r, pkt, len);
        case OPCODE_AV_IOCTRL_ACK:
            return ioctrlOnAck(r, pkt, len);
        case OPCODE_AV_VIDEO_CHUNK_REQ:
            recoveryOnChunkRequest(r, pkt, len);
            return 0;
        default:
            TraceHook(0, "[_doServAVCtrl] 2\n");
            bump(r.m_stats.droppedOther);
            return 0;
    }
}

}  // namespace vidlane
