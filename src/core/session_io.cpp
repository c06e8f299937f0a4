#include "core/session_io.hpp"

#include <atomic>

#include "base/wire.hpp"
#include "record/av_info.hpp"
#include "vidlane/session.h"
#include "vidlane/vidlane.h"

namespace vidlane {

namespace {
const TransportOps kLinkedTransport = {
    NEBU_Session_Write,      NEBU_Session_Read,        NEBU_Session_Read_Check_Lost,
    NEBU_Session_Channel_ON, NEBU_Session_Channel_OFF, RT,
};
std::atomic<const TransportOps*> g_ops{&kLinkedTransport};

const TransportOps& ops() {
    return *g_ops.load(std::memory_order_acquire);
}
}  // namespace

void setTransportOps(const TransportOps* table) {
    g_ops.store(table != nullptr ? table : &kLinkedTransport, std::memory_order_release);
}

int sessionWrite(const AVInfo& r, const void* buf, size_t len) {
    const int result =
        ops().write(r.m_nSID.load(std::memory_order_relaxed), static_cast<const char*>(buf),
                    static_cast<int>(len), r.m_nChannel.load(std::memory_order_relaxed));
    if (result >= 0) {
        bump(r.m_stats.packetsWritten);
        bump(r.m_stats.bytesSent, len);
    } else {
        bump(r.m_stats.writeFailures);
    }
    return result;
}

int sessionRead(const AVInfo& r, void* buf, int cap, int timeoutMs) {
    return ops().read(r.m_nSID.load(std::memory_order_relaxed), static_cast<char*>(buf), cap,
                      timeoutMs, r.m_nChannel.load(std::memory_order_relaxed));
}

int sessionReadCheckLost(const AVInfo& r, void* buf, int cap, int timeoutMs, int* pSN,
                         unsigned char* pLost) {
    return ops().readCheckLost(r.m_nSID.load(std::memory_order_relaxed), static_cast<char*>(buf),
                               cap, timeoutMs, pSN, pLost,
                               r.m_nChannel.load(std::memory_order_relaxed));
}

void sessionChannelRestart(int sid, uint8_t ch) {
    ops().channelOff(sid, ch);
    ops().channelOn(sid, ch);
}

uint32_t sessionRT(int sid) {
    return ops().rt(sid, NEBU_RT_GUARD);
}

ReadOutcome classifyRead(AVInfo& r, int n) {
    if (n == kTransportTimeout) return ReadOutcome::Again;
    if (markClosing(r, n)) return ReadOutcome::Stop;
    if (n < static_cast<int>(kHeadSize)) return ReadOutcome::Again;
    // A read that returns while the channel is being stopped belongs to no one.
    if (r.exiting()) return ReadOutcome::Stop;
    bump(r.m_stats.packetsReceived);
    bump(r.m_stats.bytesReceived, static_cast<uint64_t>(n));
    return ReadOutcome::Packet;
}

bool markClosing(AVInfo& r, int result) {
    switch (result) {
        case kTransportClosed:
            r.setExit();
            return true;
        case kTransportRemoteTimeout:
            r.setFlag(r.m_bRemoteTimeout);
            return true;
        case kTransportInvalid:
            r.setFlag(r.m_bInvalidSID);
            return true;
        default:
            return false;
    }
}

int transportClosingCode(int result) {
    switch (result) {
        case kTransportClosed:
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        case kTransportRemoteTimeout:
            return AV_ER_REMOTE_TIMEOUT;
        case kTransportInvalid:
            return AV_ER_SESSION_INVALID;
        default:
            return 0;
    }
}

}  // namespace vidlane
