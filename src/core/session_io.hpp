// The library's calls into the session transport. They go through one table whose
// defaults are the transport functions resolved at link time; unit tests may swap
// in their own. The mapping transport result -> closing flag -> result code is here
// and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vidlane {

struct AVInfo;

struct TransportOps {
    int (*write)(int sid, const char* buf, int len, unsigned char ch);
    int (*read)(int sid, char* buf, int cap, int timeoutMs, unsigned char ch);
    int (*readCheckLost)(int sid, char* buf, int cap, int timeoutMs, int* pSN, unsigned char* pLost,
                         unsigned char ch);
    int (*channelOn)(int sid, unsigned char ch);
    int (*channelOff)(int sid, unsigned char ch);
    unsigned int (*rt)(int sid, unsigned int guard);
};

// Replaces the transport table (null restores the linked transport). The table
// must outlive every call that may use it.
void setTransportOps(const TransportOps* ops);

constexpr int kTransportTimeout = -13;
constexpr int kTransportInvalid = -14;
constexpr int kTransportClosed = -22;
constexpr int kTransportRemoteTimeout = -23;
constexpr int kRecvTimeoutMs = 1000;  // receive threads' read time-out

// Writes one packet on the record's session and channel.
int sessionWrite(const AVInfo& r, const void* buf, size_t len);
int sessionRead(const AVInfo& r, void* buf, int cap, int timeoutMs);
int sessionReadCheckLost(const AVInfo& r, void* buf, int cap, int timeoutMs, int* pSN,
                         unsigned char* pLost);
// Switches the channel off and on again, as every channel start does first.
void sessionChannelRestart(int sid, uint8_t ch);
// The session's round-trip estimate in ms (0: none).
uint32_t sessionRT(int sid);

// What a receive thread does with the result n of one read.
enum class ReadOutcome {
    Again,   // nothing to handle (time-out, short or failed read): read again
    Stop,    // a closing result (its flag is now set), or the channel is being stopped
    Packet,  // n >= 24 bytes to dispatch
};
ReadOutcome classifyRead(AVInfo& r, int n);

// Sets the record's closing flag for a closing result (-22: m_bExit, -23:
// m_bRemoteTimeout, -14: m_bInvalidSID). Returns whether it was one.
bool markClosing(AVInfo& r, int transportResult);
// The result code a call reports for a closing result (-22, -23, -14, the three
// that end a channel); 0 for any other result.
int transportClosingCode(int transportResult);

}  // namespace vidlane
