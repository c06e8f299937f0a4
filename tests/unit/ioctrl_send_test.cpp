// avSendIOCtrl / avSendIOCtrlExit on a scripted session: message bytes, numbering,
// retransmission intervals, busy refusal, abort, transport failures and how an
// acknowledgement completes a message.
#include <future>
#include <thread>

#include "client/client.hpp"
#include "ioctrl_fixture.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

// Runs avSendIOCtrl on its own thread.
std::future<int> sendAsync(int index, uint32_t ioType, const char* buf = nullptr, int size = 0) {
    return std::async(std::launch::async,
                      [=] { return avSendIOCtrl(index, ioType, buf, size); });
}

int waitResult(std::future<int>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "avSendIOCtrl did not return";
        return 1;
    }
    return f.get();
}

TEST(IOCtrlSendArgs, RefusedBeforeAnythingIsSent) {
    IOCtrlChannel ch(false);
    char data[1021] = {};
    EXPECT_EQ(avSendIOCtrl(-1, 300, data, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendIOCtrl(99, 300, data, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendIOCtrl(ch.index, 300, data, -1), AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(avSendIOCtrl(ch.index, 300, data, 1021), AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(avSendIOCtrlExit(-1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendIOCtrlExit(99), AV_ER_INVALID_ARG);
    EXPECT_EQ(ch.script.pending(), 0);
    EXPECT_EQ(ch.r->m_nIOCtrlFrmNo.load(), 0u);
    // A valid index whose record is free has no session to write to.
    EXPECT_EQ(avSendIOCtrl(ch.index + 1, 300, data, 1), AV_ER_SESSION_INVALID);
    EXPECT_EQ(ch.r->m_bIOCtrlSending.load(), 0);
}

struct MessageCase {
    const char* name;
    bool withBuffer;
    int size;
    size_t dataOnWire;
};

class IOCtrlSendMessage : public ::testing::TestWithParam<MessageCase> {};

// The bytes written, the number used, and that the matching acknowledgement
// (delivered after the first copy) completes the call with 0.
TEST_P(IOCtrlSendMessage, ExactBytesAndAcknowledged) {
    const MessageCase& c = GetParam();
    SleepRecorder sleeps(true);
    for (bool server : {false, true}) {
        IOCtrlChannel ch(server);
        std::vector<uint8_t> data(1020);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        const char* buf = c.withBuffer ? reinterpret_cast<const char*>(data.data()) : nullptr;
        for (uint32_t frmNo : {1u, 2u}) {
            auto f = sendAsync(ch.index, 0x12345678, buf, c.size);
            const std::vector<uint8_t> first = ch.script.take();
            std::vector<uint8_t> want(data.begin(), data.begin() + c.dataOnWire);
            EXPECT_EQ(first, IOCtrlChannel::message(frmNo, 0x12345678, want));
            ch.deliverAck(frmNo);
            EXPECT_EQ(waitResult(f), 0);
            // Every copy is the same datagram.
            for (const auto& copy : ch.written()) EXPECT_EQ(copy, first);
        }
        EXPECT_EQ(ch.r->m_stats.ioctrlSent.load(), 2u);
        EXPECT_EQ(ch.r->m_stats.ioctrlAcked.load(), 2u);
        EXPECT_EQ(ch.r->m_bIOCtrlSending.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IOCtrlSendMessage,
                         ::testing::Values(MessageCase{"NoData", false, 0, 0},
                                           MessageCase{"OneByte", true, 1, 1},
                                           MessageCase{"Largest", true, 1020, 1020},
                                           MessageCase{"NullBufferWithSize", false, 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntervalCase {
    int rtt;
    uint32_t interval;
};

class IOCtrlSendInterval : public ::testing::TestWithParam<IntervalCase> {};

// Every wait between copies lasts the interval derived from the estimate, and a
// copy is written before each wait.
TEST_P(IOCtrlSendInterval, FollowsRoundTripEstimate) {
    const IntervalCase& c = GetParam();
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(true);
    ASSERT_EQ(vls_set_rt(ch.script.sid, c.rtt), 0);
    auto f = sendAsync(ch.index, 300);
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::IOCtrlResend) >= 3; }));
    ch.deliverAck(1);
    ASSERT_EQ(waitResult(f), 0);
    const std::vector<uint32_t> waits = sleeps.durations(SleepSite::IOCtrlResend);
    for (uint32_t ms : waits) EXPECT_EQ(ms, c.interval);
    EXPECT_EQ(ch.written().size(), waits.size());
    EXPECT_EQ(ch.r->m_stats.ioctrlRetransmitted.load() + 1, waits.size());
    EXPECT_EQ(ch.r->m_stats.lastRttMs.load(), static_cast<uint32_t>(c.rtt));
}

INSTANTIATE_TEST_SUITE_P(Table, IOCtrlSendInterval,
                         ::testing::Values(IntervalCase{0, 200}, IntervalCase{1, 20},
                                           IntervalCase{5, 20}, IntervalCase{20, 20},
                                           IntervalCase{21, 41}, IntervalCase{100, 120},
                                           IntervalCase{480, 500}, IntervalCase{481, 500},
                                           IntervalCase{1000, 500}),
                         [](const auto& info) { return "Rtt" + std::to_string(info.param.rtt); });

// Two callers racing on one channel: exactly one goes on, the other is refused;
// the one that went on is given up, and the channel is free again afterwards.
TEST(IOCtrlSendBusy, ExactlyOneOfTwoRacingCallersProceeds) {
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(false);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto racer = [&] {
        start.wait();
        return avSendIOCtrl(ch.index, 300, nullptr, 0);
    };
    auto a = std::async(std::launch::async, racer);
    auto b = std::async(std::launch::async, racer);
    go.set_value();
    ASSERT_TRUE(waitFor([&] {
        return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    const bool aFirst = a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    std::future<int>& refused = aFirst ? a : b;
    std::future<int>& going = aFirst ? b : a;
    EXPECT_EQ(refused.get(), AV_ER_IOCTRL_BUSY);
    EXPECT_EQ(avSendIOCtrlExit(ch.index), 0);
    EXPECT_EQ(waitResult(going), AV_ER_IOCTRL_ABORTED);
    EXPECT_EQ(ch.r->m_nIOCtrlFrmNo.load(), 1u);

    ch.written();
    auto next = sendAsync(ch.index, 300);
    EXPECT_EQ(ch.script.take(), IOCtrlChannel::message(2, 300));
    ch.deliverAck(2);
    EXPECT_EQ(waitResult(next), 0);
}

// A peer that never acknowledges: a copy is written before every wait until the
// call is given up; a request made while idle ends the next call after one copy.
TEST(IOCtrlSendAbort, GivesUpAndKeepsTheNumberUsed) {
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(true);
    ASSERT_EQ(vls_set_rt(ch.script.sid, 100), 0);
    auto f = sendAsync(ch.index, 300);
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::IOCtrlResend) >= 5; }));
    EXPECT_EQ(avSendIOCtrlExit(ch.index), 0);
    EXPECT_EQ(waitResult(f), AV_ER_IOCTRL_ABORTED);
    EXPECT_EQ(ch.written().size(), sleeps.durations(SleepSite::IOCtrlResend).size() + 1);
    EXPECT_EQ(ch.r->m_bIOCtrlSendExit.load(), 0);

    sleeps.clear();
    EXPECT_EQ(avSendIOCtrlExit(ch.index), 0);
    EXPECT_EQ(avSendIOCtrl(ch.index, 301, nullptr, 0), AV_ER_IOCTRL_ABORTED);
    const auto copies = ch.written();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], IOCtrlChannel::message(2, 301));
    EXPECT_EQ(sleeps.count(SleepSite::IOCtrlResend), 0);
    EXPECT_EQ(ch.r->m_bIOCtrlSendExit.load(), 0);

    // Both given-up numbers stay used.
    auto g = sendAsync(ch.index, 302);
    EXPECT_EQ(ch.script.take(), IOCtrlChannel::message(3, 302));
    ch.deliverAck(3);
    EXPECT_EQ(waitResult(g), 0);
}

struct FailureCase {
    const char* name;
    int writeResult;            // what the transport's writes return
    bool closingBefore;         // m_bExit already set when the call starts
    int expected;
    AVInfo::Flag AVInfo::*flag; // the closing flag the call leaves set
};

class IOCtrlSendFailure : public ::testing::TestWithParam<FailureCase> {};

// Closing results end the call after one write with their code and flag; the busy
// flag is clear again, so the next call is not refused as busy.
TEST_P(IOCtrlSendFailure, EndsTheCallWithItsCode) {
    const FailureCase& c = GetParam();
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(true);
    if (c.closingBefore) ch.r->setExit();
    ASSERT_EQ(vls_script_set_write_result(ch.script.sid, c.writeResult), 0);
    EXPECT_EQ(avSendIOCtrl(ch.index, 300, "ab", 2), c.expected);
    EXPECT_EQ(sleeps.count(SleepSite::IOCtrlResend), 0);
    EXPECT_EQ(AVInfo::isSet((*ch.r).*c.flag), true);
    EXPECT_EQ(ch.r->m_bIOCtrlSending.load(), 0);

    ASSERT_EQ(vls_script_set_write_result(ch.script.sid, 0), 0);
    ASSERT_EQ(avSendIOCtrlExit(ch.index), 0);
    const int next = avSendIOCtrl(ch.index, 300, nullptr, 0);
    EXPECT_NE(next, AV_ER_IOCTRL_BUSY);
    EXPECT_EQ(next, AVInfo::isSet(ch.r->m_bExit) ? AV_ER_SESSION_INVALID : AV_ER_IOCTRL_ABORTED);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, IOCtrlSendFailure,
    ::testing::Values(
        FailureCase{"ClosedByRemote", -22, false, AV_ER_SESSION_CLOSE_BY_REMOTE, &AVInfo::m_bExit},
        FailureCase{"RemoteTimeout", -23, false, AV_ER_REMOTE_TIMEOUT, &AVInfo::m_bRemoteTimeout},
        FailureCase{"InvalidSession", -14, false, AV_ER_SESSION_INVALID, &AVInfo::m_bInvalidSID},
        FailureCase{"ChannelClosing", 0, true, AV_ER_SESSION_INVALID, &AVInfo::m_bExit}),
    [](const auto& info) { return std::string(info.param.name); });

// Other write failures count as copies sent and the call keeps retransmitting.
TEST(IOCtrlSendOtherFailure, CountsAsSent) {
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(false);
    ASSERT_EQ(vls_script_set_write_result(ch.script.sid, -5), 0);
    auto f = sendAsync(ch.index, 300);
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::IOCtrlResend) >= 3; }));
    ch.deliverAck(1);
    EXPECT_EQ(waitResult(f), 0);
    EXPECT_GE(ch.r->m_stats.writeFailures.load(), 3u);
    EXPECT_EQ(ch.r->m_bExit.load() | ch.r->m_bRemoteTimeout.load() | ch.r->m_bInvalidSID.load(), 0);
}

// Only the acknowledgement of the message awaited completes it: not one of an
// earlier message, not a stray number, and not a login response arriving on a
// client after its channel opened.
TEST(IOCtrlSendAck, OnlyTheAwaitedNumberCompletes) {
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(false);
    auto f1 = sendAsync(ch.index, 300);
    ASSERT_FALSE(ch.script.take().empty());
    ch.deliverAck(1);
    ASSERT_EQ(waitResult(f1), 0);
    ch.deliverAck(1);  // late copy of the first acknowledgement

    auto f2 = sendAsync(ch.index, 301);
    ASSERT_TRUE(waitFor([&] { return ch.r->m_nIOCtrlFrmNo.load() == 2; }));
    ch.deliverAck(1);
    ch.deliverAck(3);
    const std::vector<uint8_t> loginResp = Bytes(header(AV_PACKET_CTRL, OPCODE_AV_LOGIN_RESP))
                                               .u32(0x1234)
                                               .u8(0)
                                               .zeros(3);
    EXPECT_EQ(_doClientAVCtrl(*ch.r, loginResp.data(), loginResp.size()), 0);
    const int before = sleeps.count(SleepSite::IOCtrlResend);
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::IOCtrlResend) >= before + 3; }));
    EXPECT_EQ(f2.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ch.deliverAck(2);
    EXPECT_EQ(waitResult(f2), 0);
    EXPECT_EQ(ch.r->m_stats.ioctrlAcked.load(), 2u);
    EXPECT_EQ(ch.r->m_stats.droppedStale.load(), 3u);
}

// With a long interval, an acknowledgement arriving during the first wait ends the
// call without a second copy.
TEST(IOCtrlSendAck, AcknowledgementEndsTheWait) {
    SleepRecorder sleeps(false);
    IOCtrlChannel ch(true);
    ASSERT_EQ(vls_set_rt(ch.script.sid, 1000), 0);
    auto f = sendAsync(ch.index, 300);
    ASSERT_FALSE(ch.script.take().empty());
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::IOCtrlResend) == 1; }));
    ch.deliverAck(1);
    EXPECT_EQ(waitResult(f), 0);
    EXPECT_EQ(sleeps.count(SleepSite::IOCtrlResend), 1);
    EXPECT_EQ(ch.script.pending(), 0);
}

}  // namespace
}  // namespace vidlane::test
