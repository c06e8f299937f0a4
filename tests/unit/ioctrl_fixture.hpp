// A channel record bound to a scripted session, with no channel threads: the test
// plays the peer and the receive thread (it calls the control handlers itself).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "ioctrl/ioctrl.hpp"
#include "record/av_info.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {

constexpr uint8_t kIOCtrlTestChannel = 3;

class IOCtrlChannel {
  public:
    explicit IOCtrlChannel(bool server, bool loggedIn = true) {
        index = claimRecord(script.sid, kIOCtrlTestChannel, server, &r);
        EXPECT_GE(index, 0);
        if (r && loggedIn) r->m_bLogin.store(1);
    }
    ~IOCtrlChannel() {
        if (r) _releaseAVInfo(index, r);
    }
    IOCtrlChannel(const IOCtrlChannel&) = delete;
    IOCtrlChannel& operator=(const IOCtrlChannel&) = delete;

    // A user control message as a peer would send it.
    static std::vector<uint8_t> message(uint32_t frmNo, uint32_t ioType,
                                        const std::vector<uint8_t>& data = {}) {
        Bytes b = header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, frmNo, 0, 0, 0,
                         static_cast<uint16_t>(4 + data.size()));
        b.u32(ioType).raw(data.data(), data.size());
        return b;
    }
    static std::vector<uint8_t> ack(uint32_t frmNo) {
        return header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_ACK, frmNo);
    }
    int deliver(const std::vector<uint8_t>& pkt) {
        return ioctrlOnUserMessage(*r, pkt.data(), pkt.size());
    }
    void deliverAck(uint32_t frmNo) {
        const std::vector<uint8_t> a = ack(frmNo);
        EXPECT_EQ(ioctrlOnAck(*r, a.data(), a.size()), 0);
    }
    // Datagrams the library has written so far, oldest first.
    std::vector<std::vector<uint8_t>> written() {
        std::vector<std::vector<uint8_t>> out;
        while (script.pending() > 0) out.push_back(script.take(0));
        return out;
    }

    LibraryGuard lib;
    ScriptSession script;
    AVInfoPtr r;
    int index = -1;
};

}  // namespace vidlane::test
