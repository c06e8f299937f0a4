// The receive side of control messages: the user-message and acknowledgement
// cases of the control handlers, fed crafted packets, and avRecvIOCtrl.
#include <algorithm>

#include "ioctrl_fixture.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

// Fills the data with one byte derived from the number: 1 gives 4, 2 gives 7, 4 gives 13. A
// message handed out under the wrong number therefore fails the byte comparison even when its
// length matches.
std::vector<uint8_t> dataFor(uint32_t frmNo, uint16_t len) {
    return std::vector<uint8_t>(len, static_cast<uint8_t>(frmNo * 3 + 1));
}

// The acknowledgement a receiver owes for msg: its header, opcode 0x71, no payload.
std::vector<uint8_t> ackFor(const std::vector<uint8_t>& msg) {
    // The message must hold at least a full header of kHeadSize bytes, or this copy would run past
    // its end.
    std::vector<uint8_t> a(msg.begin(), msg.begin() + kHeadSize);
    a[1] = OPCODE_AV_IOCTRL_ACK;
    // Bytes 16 and 17 are the little-endian payloadSize. Both are cleared because the copied
    // header still claims the message's own payload.
    a[16] = 0;
    a[17] = 0;
    return a;
}

// One scripted action: Message has the peer deliver a packet, Take has the application read one.
// For Message the type and length are input; for Take they are what the read must return.
struct Step {
    enum Kind { Message, Take } kind;
    // For Take this number isn't compared directly, since avRecvIOCtrl doesn't report it. It
    // selects the fill byte expected from dataFor.
    uint32_t frmNo;
    uint32_t ioType;
    uint16_t dataLen;
    bool acked;  // Message: whether an acknowledgement is written
};
Step msg(uint32_t frmNo, uint32_t ioType, uint16_t len, bool acked = true) {
    return {Step::Message, frmNo, ioType, len, acked};
}
// The defaults match msg(n, 300, 10), so take(n) reads such a message back. The false for acked is
// a filler: the Take branch moves on before that field is used.
Step take(uint32_t frmNo, uint32_t ioType = 300, uint16_t len = 10) {
    return {Step::Take, frmNo, ioType, len, false};
}

// A sequence of steps on one fresh channel and the state it must leave behind.
struct ScenarioCase {
    const char* name;
    bool server;
    bool loggedIn;
    int limitKb;  // 0: default receive-queue limit
    std::vector<Step> steps;
    std::vector<uint32_t> queued;  // numbers left in the queue, oldest first
    uint32_t counter;              // m_frmNoIOCtrlRcv afterwards
};

class IOCtrlRecvScenario : public ::testing::TestWithParam<ScenarioCase> {};

// Replays the steps in order, checking each one's result and acknowledgements at once, then drains
// the queue to see what was kept and reads the counter.
TEST_P(IOCtrlRecvScenario, QueuesAcknowledgesAndCounts) {
    const ScenarioCase& c = GetParam();
    // The limit is library-wide: later tests in this process must find the default.
    struct Restore {
        // Being a destructor, this also runs when a failed ASSERT returns early from the test.
        ~Restore() { avClientSetMaxBufSize(1024); }
    } restore;
    IOCtrlChannel ch(c.server, c.loggedIn);
    if (c.limitKb > 0) avClientSetMaxBufSize(c.limitKb);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const std::vector<uint8_t> want = dataFor(s.frmNo, s.dataLen);
        if (s.kind == Step::Take) {
            uint32_t type = 0;
            std::vector<uint8_t> buf(1024, 0xEE);
            // A timeout of 0 makes the read return at once, so a message missing from the queue
            // shows up as a wrong result instead of a hang.
            const int n = avRecvIOCtrl(ch.index, &type, reinterpret_cast<char*>(buf.data()),
                                       static_cast<int>(buf.size()), 0);
            // The result counts the data only; the four type bytes in front of it are reported
            // through type.
            ASSERT_EQ(n, s.dataLen);
            EXPECT_EQ(type, s.ioType);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
            continue;
        }
        const std::vector<uint8_t> pkt = IOCtrlChannel::message(s.frmNo, s.ioType, want);
        const int result = ch.deliver(pkt);
        // written() empties the script, so the acknowledgements seen here belong to this step
        // alone.
        const auto acks = ch.written();
        // A repeated or outdated number is acknowledged with the same result as a new one, or its
        // sender would go on resending. Only the final queue and counter show whether the message
        // was really queued.
        if (s.acked) {
            EXPECT_EQ(result, static_cast<int>(kHeadSize));
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0], ackFor(pkt));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(acks.empty());
        }
    }
    // Popping empties the queue oldest first, so the comparison covers order as well as content.
    std::vector<uint32_t> left;
    while (NodePtr n = PacketQueue_Pop(ch.r->m_pIOCtrlQueue.get())) left.push_back(n->frmNo);
    EXPECT_EQ(left, c.queued);
    EXPECT_EQ(ch.r->m_frmNoIOCtrlRcv, c.counter);
}

// An outdated number is acknowledged but not queued: after 5, number 3 leaves {5} and counter 5.
// Number 0 never moves the counter; a server queues it only while its queue is empty, so of two
// zeros sent after 5 is taken, one stays. Types up to 255 are handled internally yet still advance
// the counter, as 7 does in QueueLimit, while 256 is the first type queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlRecvScenario,
    ::testing::Values(
        ScenarioCase{"CopyQueuedOnceAckedTwice", false, true, 0,
                     {msg(1, 300, 10), msg(1, 300, 10), take(1)}, {}, 1},
        // After a given-up number the counter jumps to the highest accepted one, so a
        // late copy of 4 is recognised even once the application has taken 4.
        ScenarioCase{"GapThenLateCopyClient", false, true, 0,
                     {msg(1, 300, 10), msg(2, 300, 10), msg(4, 300, 10), take(1), take(2),
                      take(4), msg(4, 300, 10), msg(2, 300, 10)},
                     {}, 4},
        ScenarioCase{"GapThenLateCopyServer", true, true, 0,
                     {msg(1, 300, 10), msg(2, 300, 10), msg(4, 300, 10), take(1), take(2),
                      take(4), msg(4, 300, 10)},
                     {}, 4},
        ScenarioCase{"OlderNumberOnlyAcked", false, true, 0,
                     {msg(5, 300, 1), msg(3, 300, 1)}, {5}, 5},
        ScenarioCase{"ZeroOnServerWithEmptyQueue", true, true, 0,
                     {msg(5, 300, 10), take(5), msg(0, 300, 3), msg(0, 300, 3)}, {0}, 5},
        ScenarioCase{"ZeroOnServerWithQueuedMessage", true, true, 0,
                     {msg(1, 300, 3), msg(0, 300, 3)}, {1}, 1},
        ScenarioCase{"ZeroOnClient", false, true, 0, {msg(0, 300, 3)}, {}, 0},
        ScenarioCase{"InnerTypesNeverQueued", false, true, 0,
                     {msg(1, 5, 0), msg(2, 0xFF, 2), msg(3, 255, 0), msg(4, 256, 0)}, {4}, 4},
        // Until the login is accepted nothing is taken, acknowledged or acted on.
        ScenarioCase{"ServerBeforeLogin", true, false, 0,
                     {msg(1, 300, 10, false), msg(2, 0xFF, 2, false), msg(0, 300, 1, false)},
                     {},
                     0},
        // A full queue drops unacknowledged without moving the counter; a later copy
        // gets in once there is room. Inner types are not held up by it. Each message
        // is charged 64 bytes beyond its 204, so the fifth fills the 1 KiB limit.
        ScenarioCase{"QueueLimit", true, true, 1,
                     {msg(1, 300, 200), msg(2, 300, 200), msg(3, 300, 200), msg(4, 300, 200),
                      msg(5, 300, 200), msg(6, 300, 200, false), msg(6, 300, 200, false),
                      take(1, 300, 200), msg(6, 300, 200), msg(7, 300, 200, false),
                      msg(7, 0x05, 200)},
                     {2, 3, 4, 5, 6},
                     7}),
    [](const auto& info) { return std::string(info.param.name); });

// The acknowledgement copies every header field of the message but opcode and
// payloadSize, and the queued node keeps the header fields it carries.
TEST(IOCtrlRecvAck, CopiesTheMessageHeader) {
    IOCtrlChannel ch(false);
    Bytes b;
    // The fields hold distinct values, so a swapped or dropped one changes the expected bytes.
    // They are little-endian: 0xAABBCCDD travels as DD CC BB AA. The payloadSize of 6 covers the
    // four type bytes and two data bytes.
    b.u8(AV_PACKET_CTRL).u8(OPCODE_AV_IOCTRL_USER).u16(7).u32(9).u32(0xAABBCCDD).u16(0x1234);
    b.u16(0x55).u16(6).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u32(0x10000).u16(0xBEEF);
    const std::vector<uint8_t> pkt = b;
    // The handler returns the 24 header bytes, not the 30 bytes delivered.
    EXPECT_EQ(ch.deliver(pkt), 24);
    const auto acks = ch.written();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], std::vector<uint8_t>({0, 0x71, 7, 0, 9, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA,
                                             0x34, 0x12, 0x55, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    NodePtr n = PacketQueue_Pop(ch.r->m_pIOCtrlQueue.get());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->frmNo, 9u);
    EXPECT_EQ(n->frmSize, 0xAABBCCDDu);
    EXPECT_EQ(n->pktIdx, 0x1234);
    // The node's length still includes the four type bytes, unlike the length avRecvIOCtrl
    // returns.
    EXPECT_EQ(n->length, 6u);
}

// A packet whose claimed payload size is too small for a type or larger than what follows the
// header.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> pkt;
};

class IOCtrlRecvMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Sizes that reach past what arrived, or leave no room for the type: dropped,
// counted, not acknowledged, nothing read beyond the packet.
TEST_P(IOCtrlRecvMalformed, DroppedUnacknowledged) {
    for (bool server : {false, true}) {
        // A new channel for each role starts the counters at zero. It is logged in, so on the
        // server the drop can't come from the login check.
        IOCtrlChannel ch(server);
        const std::vector<uint8_t>& p = GetParam().pkt;
        // An exact-size heap copy, so a read past its end is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size()]);
        std::copy(p.begin(), p.end(), exact.get());
        EXPECT_EQ(ioctrlOnUserMessage(*ch.r, exact.get(), p.size()), 0);
        EXPECT_TRUE(ch.written().empty());
        EXPECT_EQ(PacketQueue_Count(ch.r->m_pIOCtrlQueue.get()), 0);
        // The counter must not move, or a well-formed message with the same number would later be
        // taken for a duplicate.
        EXPECT_EQ(ch.r->m_frmNoIOCtrlRcv, 0u);
        EXPECT_EQ(ch.r->m_stats.droppedMalformed.load(), 1u);
    }
}

// The first two cases claim 0 and 3 bytes, which is consistent with what arrived but under the
// four a type needs. The last two claim more than arrived: 4 against none, and 100 against 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlRecvMalformed,
    ::testing::Values(
        MalformedCase{"NoPayload", header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, 1)},
        MalformedCase{"ShortType",
                      Bytes(header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, 1, 0, 0, 0, 3))
                          .u8(1).u8(2).u8(3)},
        MalformedCase{"TypeCut", header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, 1, 0, 0, 0, 4)},
        MalformedCase{"ClaimsMoreThanArrived",
                      Bytes(header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, 1, 0, 0, 0, 100))
                          .u32(300)
                          .zeros(10)}),
    [](const auto& info) { return std::string(info.param.name); });

// One internally handled message and the pacing delay it must leave.
struct DelayCase {
    const char* name;
    bool server;
    uint32_t ioType;
    std::vector<uint8_t> data;
    uint16_t expectedDelay;  // starting from 77
};

class IOCtrlRecvInner : public ::testing::TestWithParam<DelayCase> {};

// The message is acknowledged and kept out of the queue in each case, even where the delay stays
// as it was, so the peer can't tell from the acknowledgement whether the value was applied.
TEST_P(IOCtrlRecvInner, DelayMessageSetsPacingOnServerOnly) {
    const DelayCase& c = GetParam();
    IOCtrlChannel ch(c.server);
    // No case sends 77, so finding it afterwards proves the delay was left alone.
    ch.r->m_nDelay.store(77);
    const std::vector<uint8_t> pkt = IOCtrlChannel::message(1, c.ioType, c.data);
    EXPECT_EQ(ch.deliver(pkt), 24);
    EXPECT_EQ(ch.written(), std::vector<std::vector<uint8_t>>{ackFor(pkt)});
    EXPECT_EQ(ch.r->m_nDelay.load(), c.expectedDelay);
    EXPECT_EQ(PacketQueue_Count(ch.r->m_pIOCtrlQueue.get()), 0);
}

// The delay is a little-endian 16-bit value: {0x20, 0x03} is 0x0320 = 800 and is cut to 500, while
// {0xF4, 0x01} is exactly 500 and passes unchanged. A single data byte is too short to hold it and
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlRecvInner,
    ::testing::Values(DelayCase{"Sets", true, 0xFF, {100, 0}, 100},
                      DelayCase{"ClampedAt500", true, 0xFF, {0x20, 0x03}, 500},
                      DelayCase{"Exactly500", true, 0xFF, {0xF4, 0x01}, 500},
                      DelayCase{"Zero", true, 0xFF, {0, 0}, 0},
                      DelayCase{"TooShort", true, 0xFF, {100}, 77},
                      DelayCase{"OnClient", false, 0xFF, {100, 0}, 77},
                      DelayCase{"OtherInnerType", true, 5, {100, 0}, 77}),
    [](const auto& info) { return std::string(info.param.name); });

// One read of a single queued message, with the pointers and size given to avRecvIOCtrl and the
// effects expected.
struct TakeCase {
    const char* name;
    uint16_t dataLen;  // of the queued message (type 300)
    bool withType;
    bool withBuffer;
    int bufMaxSize;
    int expected;
    bool typeWritten;
    bool consumed;  // the message is gone afterwards
};

class IOCtrlRecvTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(IOCtrlRecvTake, BufferCases) {
    const TakeCase& c = GetParam();
    IOCtrlChannel ch(false);
    const std::vector<uint8_t> data = dataFor(1, c.dataLen);
    ASSERT_EQ(ch.deliver(IOCtrlChannel::message(1, 300, data)), 24);
    // No case delivers this type, so it survives only if the call leaves the variable untouched.
    uint32_t type = 0xDEAD;
    std::vector<uint8_t> buf(1024, 0xEE);
    const int n = avRecvIOCtrl(ch.index, c.withType ? &type : nullptr,
                               c.withBuffer ? reinterpret_cast<char*>(buf.data()) : nullptr,
                               c.bufMaxSize, 0);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(type, c.typeWritten ? 300u : 0xDEADu);
    // An error code is negative and counts as nothing copied, so the fill check below then covers
    // the whole buffer.
    const size_t copied = n > 0 ? static_cast<size_t>(n) : 0;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + copied, buf.begin()));
    // The 0xEE fill must remain behind the copied bytes, which shows that nothing is written past
    // the returned length.
    EXPECT_TRUE(std::all_of(buf.begin() + copied, buf.end(), [](uint8_t v) { return v == 0xEE; }));
    EXPECT_EQ(PacketQueue_Count(ch.r->m_pIOCtrlQueue.get()), c.consumed ? 0 : 1);
}

// The size is checked even without a buffer: TypeOnlyZeroSize fails because 10 bytes don't fit in
// 0, while TypeOnly passes with 10 and returns 0. A message that doesn't fit is lost, not kept for
// a retry with a larger buffer. Passing neither pointer is refused before the queue is touched.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlRecvTake,
    ::testing::Values(
        TakeCase{"TypeAndData", 10, true, true, 10, 10, true, true},
        TakeCase{"DataOnly", 10, false, true, 1024, 10, false, true},
        TakeCase{"TypeOnly", 10, true, false, 10, 0, true, true},
        TakeCase{"TypeOnlyZeroSize", 10, true, false, 0, AV_ER_BUFPARA_MAXSIZE_INSUFF, false, true},
        TakeCase{"BufferTooSmall", 10, true, true, 5, AV_ER_BUFPARA_MAXSIZE_INSUFF, false, true},
        TakeCase{"NegativeSize", 0, true, true, -1, AV_ER_BUFPARA_MAXSIZE_INSUFF, false, true},
        TakeCase{"NoData", 0, true, true, 0, 0, true, true},
        TakeCase{"Largest", 1020, true, true, 1020, 1020, true, true},
        TakeCase{"NoPointers", 10, false, false, 10, AV_ER_INVALID_ARG, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One read from an empty queue and how long it may wait.
struct WaitCase {
    const char* name;
    uint32_t timeoutMs;
    AVInfo::Flag AVInfo::*flag;  // closing flag set first, or null
    int expected;
    int sleeps;  // 40 ms waits made
};

class IOCtrlRecvWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(IOCtrlRecvWait, EmptyQueue) {
    const WaitCase& c = GetParam();
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(true);
    // The flag is a pointer to member, applied here to this channel's record; null leaves the
    // channel open.
    if (c.flag != nullptr) ch.r->setFlag((*ch.r).*c.flag);
    uint32_t type = 0;
    EXPECT_EQ(avRecvIOCtrl(ch.index, &type, nullptr, 0, c.timeoutMs), c.expected);
    const std::vector<uint32_t> waits = sleeps.durations(SleepSite::IOCtrlRecvWait);
    EXPECT_EQ(waits.size(), static_cast<size_t>(c.sleeps));
    for (uint32_t ms : waits) EXPECT_EQ(ms, 40u);
}

// A nonzero timeout ends only once the time waited exceeds it, giving timeout / 40 + 1 waits: 39
// gives 1, 40 gives 2, 1000 gives 26. A timeout of 0 reports that no data is there yet, not a
// timeout. A closing flag is noticed before the first wait, so even 1000 ms makes none.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlRecvWait,
    ::testing::Values(
        WaitCase{"NoWait", 0, nullptr, AV_ER_NO_DATA_YET, 0},
        WaitCase{"Below40", 39, nullptr, AV_ER_WAIT_TIMEOUT, 1},
        WaitCase{"Exactly40", 40, nullptr, AV_ER_WAIT_TIMEOUT, 2},
        WaitCase{"Ms100", 100, nullptr, AV_ER_WAIT_TIMEOUT, 3},
        WaitCase{"Ms1000", 1000, nullptr, AV_ER_WAIT_TIMEOUT, 26},
        WaitCase{"ClosedNoWait", 0, &AVInfo::m_bExit, AV_ER_SESSION_CLOSE_BY_REMOTE, 0},
        WaitCase{"RemoteTimeout", 1000, &AVInfo::m_bRemoteTimeout, AV_ER_REMOTE_TIMEOUT, 0},
        WaitCase{"InvalidSession", 1000, &AVInfo::m_bInvalidSID, AV_ER_SESSION_INVALID, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages queued before the channel closed are still handed out; a message
// queued during the wait ends it.
TEST(IOCtrlRecvQueued, QueuedMessagesOutliveTheCloseAndEndAWait) {
    SleepRecorder sleeps(true);
    IOCtrlChannel ch(false);
    ASSERT_EQ(ch.deliver(IOCtrlChannel::message(1, 300, {1, 2})), 24);
    ch.r->setExit();
    uint32_t type = 0;
    char buf[8];
    // The first read still gets the two data bytes although the channel has closed; the close is
    // reported only when the next read finds the queue empty.
    EXPECT_EQ(avRecvIOCtrl(ch.index, &type, buf, sizeof buf, 0), 2);
    EXPECT_EQ(avRecvIOCtrl(ch.index, &type, buf, sizeof buf, 0), AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(avRecvIOCtrl(-1, &type, buf, sizeof buf, 0), AV_ER_INVALID_ARG);
    // The neighbouring index is in range but its record is free, so it reads as having no data,
    // unlike -1, which is refused as an argument.
    EXPECT_EQ(avRecvIOCtrl(ch.index + 1, &type, buf, sizeof buf, 0), AV_ER_NO_DATA_YET);
}

TEST(IOCtrlRecvQueued, MessageQueuedDuringTheWaitIsTaken) {
    // Marks a reader that hasn't returned. It can't be mistaken for a length, since the buffer
    // holds only 8 bytes.
    constexpr int kRunning = 12345;
    SleepRecorder sleeps(false);
    IOCtrlChannel ch(true);
    std::atomic<int> result{kRunning};
    uint32_t type = 0;
    char buf[8] = {};
    // The reader writes type and buf without a lock, so the test looks at them only after join().
    std::thread reader([&] { result = avRecvIOCtrl(ch.index, &type, buf, sizeof buf, 10000); });
    // Delivering only once the reader has reached its wait makes sure the message doesn't arrive
    // before the call, which would test the plain queued case instead.
    const bool waiting = waitFor([&] { return sleeps.count(SleepSite::IOCtrlRecvWait) >= 1; });
    EXPECT_EQ(ch.deliver(IOCtrlChannel::message(1, 0x1000, {9})), 24);
    const bool done = waitFor([&] { return result.load() != kRunning; });
    if (!done) ch.r->setExit();  // let the reader end before failing
    reader.join();
    // This check comes after join() because a failed ASSERT returns, and destroying a thread that
    // is still joinable ends the whole process.
    ASSERT_TRUE(waiting && done);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(type, 0x1000u);
    EXPECT_EQ(buf[0], 9);
}

}  // namespace
}  // namespace vidlane::test
