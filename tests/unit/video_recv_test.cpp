// Video arrival, complete frames, frames by number and buffer cleaning on a client
// record, with the test playing the receive thread.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "base/wire.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

// The channel number for the records these tests claim.
constexpr uint8_t kCh = 1;
// Buffers handed to a read are filled with this byte and made kCanaryBytes longer than the
// capacity passed. A write past the capacity, or into bytes that should stay untouched, then shows
// up as a changed byte.
constexpr uint8_t kCanary = 0xCC;
constexpr size_t kCanaryBytes = 64;

// Byte o of frame f's joined data + information; never 0, so a zero marks a hole.
uint8_t frameByte(uint32_t f, size_t o) {
    // The remainder is 0 to 250, so the result is 1 to 251. Frame 1 starts 32, 39, 46. The pattern
    // repeats every 251 bytes, but 1024 is not a multiple of 251, so neighbouring chunks begin at
    // different points of it and a chunk copied to the wrong place is noticed.
    return static_cast<uint8_t>((f * 31 + o * 7) % 251 + 1);
}

// Builds the packet a sender would make for chunk idx, cutting data and information as one block
// into 1024-byte pieces. With frmSize 3000 and info 100 the block is 3100 bytes: chunks 0 to 2 are
// full and chunk 3 has 28 bytes. The information starts at byte 3000, so its first 72 bytes end
// chunk 2 and the other 28 are chunk 3.
std::vector<uint8_t> chunkPacket(uint32_t f, uint32_t frmSize, uint16_t info, uint16_t idx) {
    const size_t joined = size_t{frmSize} + info;
    const size_t off = size_t{idx} * 1024;
    // Needs off to be no greater than joined. Both are unsigned, so for an index past the frame
    // the difference would wrap to a huge value and len would become 1024. Packets with such an
    // index are built with withHeader instead.
    const size_t len = std::min<size_t>(1024, joined - off);
    Bytes b = header(AV_PACKET_TRANS, OPCODE_AV_VIDEO_DATA, f, frmSize, idx, info,
                     static_cast<uint16_t>(len));
    for (size_t i = 0; i < len; ++i) b.u8(frameByte(f, off + i));
    return b;
}

// One step of a scripted sequence: packets arriving, or a read and what it gives.
struct Step {
    // Selects which fields count: Feed uses the frame fields and idx, Recv reads through
    // avRecvFrameData, and Recv2 reads through avRecvFrameData2 and also compares actual, infoOut
    // and the chunks present.
    enum Kind { Feed, Recv, Recv2 } kind;
    uint32_t frmNo = 0;
    uint32_t frmSize = 0;
    uint16_t info = 0;
    std::vector<uint16_t> idx;  // Feed: chunk indexes in arrival order; Recv2: chunks expected
    int buf = 0;                // read: buffer capacity
    uint32_t infoCap = 0;       // read: frmInfo capacity; 0 = null frmInfo
    int result = 0;             // read: expected result
    int actual = 0;             // Recv2: expected bytes delivered
    uint32_t infoOut = 0;       // Recv2: expected information size delivered
    bool infoNull = false;      // read: frmInfo null although infoCap is given
};

Step feed(uint32_t f, uint32_t size, uint16_t info, std::vector<uint16_t> idx) {
    // Step is filled by position here and in the two helpers below, so reordering its fields means
    // changing all three. Fields left out keep their defaults.
    return {Step::Feed, f, size, info, std::move(idx)};
}
// Expects frame f (of the given sizes) back, or the code.
Step recv(int result, uint32_t f, uint32_t size, uint16_t info, int buf, uint32_t infoCap = 0) {
    // The empty braces skip idx, which checkRecv does not look at. Even when result is an error
    // code, f matters: run compares the reported frame number for every result except no data yet.
    return {Step::Recv, f, size, info, {}, buf, infoCap, result};
}
// The chunks argument lists the pieces that must be in the buffer; every byte outside them is
// expected to be zero. For an incomplete frame, actual is the sum of the listed chunks' lengths,
// as with chunks 0 and 2 of a 4096-byte frame giving 2048.
Step recv2(int result, uint32_t f, uint32_t size, uint16_t info, int buf, uint32_t infoCap,
           int actual, uint32_t infoOut, std::vector<uint16_t> chunks = {}, bool infoNull = false) {
    return {Step::Recv2, f,      size,   info,    std::move(chunks), buf,
            infoCap,     result, actual, infoOut, infoNull};
}

// Owns a claimed client record and plays both sides of it: deliver hands packets to the receive
// routine directly, with no receive thread involved, and run carries out one scripted Step and
// checks everything the read returned.
class VideoClient {
  public:
    VideoClient() {
        // A failed claim is only recorded as a failure, because gtest's fatal ASSERT macros cannot
        // be used in a constructor.
        index = claimRecord(script.sid, kCh, false, &r);
        EXPECT_GE(index, 0);
    }
    ~VideoClient() {
        // Runs before the members are destroyed, so the record is released while the scripted
        // session and the library are still there. The check on r covers a claim that gave no
        // record.
        if (r) _releaseAVInfo(index, r);
    }
    // A copy would release the same record a second time in its destructor.
    VideoClient(const VideoClient&) = delete;
    VideoClient& operator=(const VideoClient&) = delete;

    // Zero is expected even for packets that are then dropped; the limit and closed-channel tests
    // pass such packets through here and read the drop counters afterwards.
    void deliver(const std::vector<uint8_t>& pkt) const {
        EXPECT_EQ(_doClientAVTrans(*r, pkt.data(), pkt.size()), 0);
    }
    // Needs the frame queue to exist. After a read has reported a closed channel the queue pointer
    // is null and this must not be called.
    int queued() const { return PacketQueue_Count(r->m_pFrameQueue.get().get()); }

    // Carries out one step; n only labels failures. An ASSERT that fails in here or in the check
    // functions leaves just that function, so callers looping over steps test for a fatal failure
    // themselves.
    void run(const Step& s, size_t n) const {
        SCOPED_TRACE("step " + std::to_string(n));
        if (s.kind == Step::Feed) {
            for (uint16_t i : s.idx) deliver(chunkPacket(s.frmNo, s.frmSize, s.info, i));
            return;
        }
        std::vector<uint8_t> data(static_cast<size_t>(s.buf) + kCanaryBytes, kCanary);
        std::vector<uint8_t> info(s.infoCap + kCanaryBytes, kCanary);
        // With infoNull set, the read gets a null frmInfo together with a capacity that is not
        // zero, which is a different case from passing no capacity at all.
        char* infoPtr =
            s.infoCap > 0 && !s.infoNull ? reinterpret_cast<char*>(info.data()) : nullptr;
        // Most scripts expect frame 0, so starting from zero would hide a read that never stores
        // the number. The -1 in actual serves the same purpose for an expected 0.
        uint32_t frmNo = 0xDEADBEEF;
        int got = 0;
        int actual = -1;
        uint32_t expected = 0;
        uint32_t infoOut = 0;
        if (s.kind == Step::Recv) {
            got = avRecvFrameData(index, reinterpret_cast<char*>(data.data()), s.buf, infoPtr,
                                  s.infoCap, &frmNo);
        } else {
            got = avRecvFrameData2(index, reinterpret_cast<char*>(data.data()), s.buf, &actual,
                                   &expected, infoPtr, s.infoCap, &infoOut, &frmNo);
        }
        ASSERT_EQ(got, s.result);
        // Checked for every result, errors included, so a refused or incomplete read may not write
        // past the capacities either.
        for (size_t i = 0; i < kCanaryBytes; ++i) {
            ASSERT_EQ(data[static_cast<size_t>(s.buf) + i], kCanary) << "written past frameData";
            ASSERT_EQ(info[s.infoCap + i], kCanary) << "written past frmInfo";
        }
        // Lost, incomplete and too-small results must name a frame just as a success does; only no
        // data yet leaves the number unchecked.
        if (s.result != AV_ER_NO_DATA_YET) EXPECT_EQ(frmNo, s.frmNo);
        if (s.kind == Step::Recv) {
            checkRecv(s, data, info);
        } else {
            checkRecv2(s, data, info, actual, expected, infoOut);
        }
    }

    LibraryGuard lib;
    ScriptSession script;
    AVInfoPtr r;
    int index = -1;

  private:
    static void checkRecv(const Step& s, const std::vector<uint8_t>& data,
                          const std::vector<uint8_t>& info) {
        // An incomplete frame hands out nothing through this call: the buffer, filled with canary
        // bytes beforehand, must be zero over its whole capacity.
        if (s.result == AV_ER_INCOMPLETE_FRAME) {
            EXPECT_TRUE(
                std::all_of(data.begin(), data.begin() + s.buf, [](uint8_t b) { return b == 0; }));
        }
        if (s.result < 0) return;
        for (size_t o = 0; o < s.frmSize; ++o) {
            ASSERT_EQ(data[o], frameByte(s.frmNo, o)) << "data byte " << o;
        }
        // The part of the buffer behind the frame must have been cleared, up to the capacity
        // given.
        for (size_t o = s.frmSize; o < static_cast<size_t>(s.buf); ++o) ASSERT_EQ(data[o], 0);
        // Information is cut to the caller's capacity without failing the read. With 100 bytes of
        // information and a capacity of 40, bytes 3000 to 3039 of the block are expected. Unlike
        // the data buffer, frmInfo must keep its canary bytes behind what was copied.
        const size_t infoCopied = std::min<size_t>(s.info, s.infoCap);
        for (size_t o = 0; o < s.infoCap; ++o) {
            ASSERT_EQ(info[o], o < infoCopied ? frameByte(s.frmNo, s.frmSize + o) : kCanary)
                << "info byte " << o;
        }
    }
    // Unlike checkRecv, this expects frameData to hold the whole joined block, information
    // included, and accepts holes: an incomplete frame comes back with the chunks that did arrive
    // in their places.
    static void checkRecv2(const Step& s, const std::vector<uint8_t>& data,
                           const std::vector<uint8_t>& info, int actual, uint32_t expected,
                           uint32_t infoOut) {
        if (s.result == AV_ER_NO_DATA_YET || s.result == AV_ER_BUFPARA_MAXSIZE_INSUFF) return;
        EXPECT_EQ(actual, s.actual);
        EXPECT_EQ(expected, s.frmSize);
        // The sizes are checked for a lost frame too, and the scripts expect 0 for both. The
        // information size and the buffer contents are not looked at.
        if (s.result == AV_ER_FRAME_LOST) return;
        EXPECT_EQ(infoOut, s.infoOut);
        const size_t joined = size_t{s.frmSize} + s.info;
        for (size_t o = 0; o < static_cast<size_t>(s.buf); ++o) {
            // Maps each byte to its chunk. With chunks 0 and 2 of a 4096-byte frame, bytes 0 to
            // 1023 and 2048 to 3071 must carry the pattern and all others must be zero, including
            // any beyond the joined size.
            const bool present = o < joined && std::count(s.idx.begin(), s.idx.end(), o / 1024) > 0;
            ASSERT_EQ(data[o], present ? frameByte(s.frmNo, o) : 0) << "byte " << o;
        }
        // The same information bytes must also be in frmInfo, starting with byte frmSize of the
        // block, when the caller gave a place for them.
        if (s.infoCap > 0 && !s.infoNull && s.infoOut > 0) {
            for (size_t o = 0; o < s.infoOut; ++o) {
                ASSERT_EQ(info[o], frameByte(s.frmNo, s.frmSize + o));
            }
        }
    }
};

struct SequenceCase {
    const char* name;
    // gtest finds this by argument lookup and prints the case name instead of dumping the object's
    // raw bytes.
    friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }
    std::vector<Step> steps;
};

class VideoSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(VideoSequence, GivesWhatArrivedAndNothingElse) {
    VideoClient c;
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        c.run(steps[i], i);
        // Later steps depend on the state earlier ones leave, so going on after a fatal failure
        // would only add misleading errors.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

constexpr int kInc = AV_ER_INCOMPLETE_FRAME;
constexpr int kLost = AV_ER_FRAME_LOST;
constexpr int kNoData = AV_ER_NO_DATA_YET;
constexpr int kSmall = AV_ER_BUFPARA_MAXSIZE_INSUFF;

std::vector<uint16_t> range(uint16_t n) {
    std::vector<uint16_t> v(n);
    for (uint16_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// Reads through avRecvFrameData, which joins frames in order. In NotYetThenIncomplete, frame 0
// lacks chunk 3 and waits until a packet of frame 1 arrives; it is then reported once as
// incomplete, and its late chunk is ignored. After a gap the loss carries the number of the next
// frame present: with 10 done and 12 queued, the read says 12 is preceded by a loss, and the
// following read hands out 12. MoreThan512Packets makes exactly 600 full chunks out of 7
// information bytes and the rest data.
INSTANTIATE_TEST_SUITE_P(
    CompleteFrames, VideoSequence,
    ::testing::Values(
        SequenceCase{"Whole",
                     {feed(0, 3000, 100, {0, 1, 2, 3}), recv(3000, 0, 3000, 100, 4000, 100)}},
        SequenceCase{"InfoCut",
                     {feed(0, 3000, 100, {0, 1, 2, 3}), recv(3000, 0, 3000, 100, 3000, 40)}},
        SequenceCase{"InfoStraddlesChunks",
                     {feed(0, 1000, 100, {1, 0}), recv(1000, 0, 1000, 100, 1000, 100)}},
        SequenceCase{"OutOfOrderAndRepeatedChunks",
                     {feed(0, 3000, 100, {3, 1, 1, 0, 3, 2}), recv(3000, 0, 3000, 100, 3000)}},
        SequenceCase{"NotYetThenIncomplete",
                     {feed(0, 3000, 100, {0, 1, 2}), recv(kNoData, 0, 0, 0, 4000),
                      feed(1, 500, 0, {0}), recv(kInc, 0, 0, 0, 4000), recv(500, 1, 500, 0, 4000),
                      feed(0, 3000, 100, {3}), recv(kNoData, 0, 0, 0, 4000)}},
        SequenceCase{"BufferTooSmallKeepsTheFrame",
                     {feed(0, 3000, 100, {0, 1, 2, 3}), recv(kSmall, 0, 0, 0, 2999),
                      recv(3000, 0, 3000, 0, 3000)}},
        SequenceCase{
            "BufferTooSmallWhileJoining",
            {feed(0, 3000, 0, {0, 1}), recv(kNoData, 0, 0, 0, 3000), recv(kSmall, 0, 0, 0, 100),
             feed(0, 3000, 0, {2}), recv(3000, 0, 3000, 0, 3000)}},
        SequenceCase{"LateCopyOfOlderFrameAndASkip",
                     {feed(10, 1, 0, {0}), recv(kLost, 10, 0, 0, 10), recv(1, 10, 1, 0, 10),
                      feed(9, 1, 0, {0}), feed(12, 1, 0, {0}), recv(kLost, 12, 0, 0, 10),
                      recv(1, 12, 1, 0, 10)}},
        SequenceCase{"NeverHandedOutTwice",
                     {feed(0, 1500, 0, {0, 1}), recv(1500, 0, 1500, 0, 2000),
                      feed(0, 1500, 0, {0, 1}), feed(1, 10, 0, {0}), recv(10, 1, 10, 0, 2000),
                      feed(1, 10, 0, {0}), recv(kNoData, 0, 0, 0, 2000)}},
        SequenceCase{"IncompleteFrameIsNotReportedAgain",
                     {feed(0, 3000, 0, {0}), feed(1, 10, 0, {0}), recv(kInc, 0, 0, 0, 3000),
                      feed(0, 3000, 0, {1, 2}), feed(2, 10, 0, {0}), recv(10, 1, 10, 0, 3000),
                      recv(10, 2, 10, 0, 3000)}},
        SequenceCase{"MoreThan512Packets",
                     {feed(0, 600 * 1024 - 7, 7, range(600)),
                      recv(600 * 1024 - 7, 0, 600 * 1024 - 7, 7, 600 * 1024, 7)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads through avRecvFrameData2, where a loss names the missing frame itself. A complete frame 1
// does not end the wait for frame 0, but a packet of frame 2 does. In
// RepeatedChunkDoesNotHideAHole four packets arrive for four chunks, yet chunk 2 is missing, so
// the result is incomplete with 3072 bytes. A null frmInfo with a capacity makes the result the
// whole block, 3100 instead of 3000. The buffer must hold that block in any case, so 3099 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    ByNumber, VideoSequence,
    ::testing::Values(
        SequenceCase{"FirstFrameLost",
                     {feed(1, 3000, 100, {0, 1, 2}), recv2(kNoData, 0, 0, 0, 4000, 100, 0, 0),
                      feed(1, 3000, 100, {3}), recv2(kLost, 0, 0, 0, 4000, 100, 0, 0),
                      recv2(3000, 1, 3000, 100, 4000, 100, 3000, 100, {0, 1, 2, 3})}},
        SequenceCase{"WaitsUntilTwoFramesLater",
                     {feed(0, 4096, 0, {0, 2}), feed(1, 4096, 0, {0, 1, 2, 3}),
                      recv2(kNoData, 0, 4096, 0, 4096, 0, 0, 0), feed(2, 10, 0, {0}),
                      recv2(kInc, 0, 4096, 0, 4096, 0, 2048, 0, {0, 2}),
                      recv2(4096, 1, 4096, 0, 4096, 0, 4096, 0, {0, 1, 2, 3})}},
        SequenceCase{"UnrelatedPacketsEndTheWait",
                     {feed(0, 4096, 0, {1}), feed(7, 10, 0, {0}), feed(8, 10, 0, {0}),
                      recv2(kNoData, 0, 4096, 0, 4096, 0, 0, 0), feed(9, 10, 0, {0}),
                      recv2(kInc, 0, 4096, 0, 4096, 0, 1024, 0, {1})}},
        SequenceCase{
            "AllPacketsTwice",
            {feed(0, 2048, 0, {0, 1, 0, 1}), recv2(2048, 0, 2048, 0, 2048, 0, 2048, 0, {0, 1})}},
        SequenceCase{
            "RepeatedChunkDoesNotHideAHole",
            {feed(0, 4096, 0, {0, 1, 1, 3}), recv2(kInc, 0, 4096, 0, 4096, 0, 3072, 0, {0, 1, 3})}},
        SequenceCase{"NullInfoCountsTheBlock",
                     {feed(0, 3000, 100, {0, 1, 2, 3}),
                      recv2(3100, 0, 3000, 100, 3100, 100, 3100, 100, {0, 1, 2, 3}, true)}},
        // Only the 28 bytes of the missing short last chunk and the rest of the
        // buffer are cleared: a whole chunk's worth would run past a 4000-byte buffer.
        SequenceCase{"ShortLastChunkMissingInALargerBuffer",
                     {feed(0, 3000, 100, {0, 1, 2}), feed(2, 10, 0, {0}),
                      recv2(kInc, 0, 3000, 100, 4000, 100, 3072, 0, {0, 1, 2})}},
        SequenceCase{"InfoWithoutItsLastChunk",
                     {feed(0, 1000, 100, {0}), feed(2, 10, 0, {0}),
                      recv2(kInc, 0, 1000, 100, 1100, 100, 1024, 0, {0})}},
        SequenceCase{"InfoCapacityTooSmall",
                     {feed(0, 3000, 100, {0, 1, 2, 3}), recv2(kSmall, 0, 0, 0, 3100, 99, 0, 0),
                      recv2(3000, 0, 3000, 100, 3100, 100, 3000, 100, {0, 1, 2, 3})}},
        SequenceCase{"BufferMustHoldTheInfoToo",
                     {feed(0, 3000, 100, {0, 1, 2, 3}), recv2(kSmall, 0, 0, 0, 3099, 100, 0, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArrivalCase {
    const char* name;
    friend void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }
    std::vector<uint8_t> packet;
    size_t cut;  // bytes of the packet that did not arrive
    bool queued;
    // The drop counter expected to reach 1, as a pointer to member so that each case can name its
    // own; null when the packet is accepted.
    ChannelCounters::Counter ChannelCounters::*counter;
};

// Puts zero bytes behind a hand-made header, for combinations of index, sizes and length that
// chunkPacket cannot produce.
std::vector<uint8_t> withHeader(Bytes h, size_t payload) {
    return h.zeros(payload);
}

class VideoArrival : public ::testing::TestWithParam<ArrivalCase> {};

// Feeds one packet to a fresh record and checks that it is either queued or counted under the
// expected reason.
TEST_P(VideoArrival, QueuesOnlyChunksThatFitTheirFrame) {
    const ArrivalCase& c = GetParam();
    VideoClient client;
    // Makes 5 the next number wanted by the by-number reader, so the cases for frame 5 are judged
    // on their shape and the packet for frame 4 is stale.
    client.r->m_nVideoReadFrmNo2.store(5);
    // Called directly rather than through deliver, so the return value is left open. Taking cut
    // off the size leaves the header as it was: it still announces 28 payload bytes when only 27
    // are passed.
    _doClientAVTrans(*client.r, c.packet.data(), c.packet.size() - c.cut);
    EXPECT_EQ(client.queued(), c.queued ? 1 : 0);
    if (c.counter != nullptr) EXPECT_EQ((client.r->m_stats.*c.counter).load(), 1u);
}

using CC = ChannelCounters;
// A frame of 3000 + 100 bytes has chunks 0 to 3, so index 4 is outside it, and its chunk 0 must
// carry 1024 bytes, not 100. A frame of 65536 * 1024 + 1 bytes would need 65537 chunks, one more
// than a 16-bit index can number.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoArrival,
    ::testing::Values(
        ArrivalCase{"Whole", chunkPacket(5, 3000, 100, 3), 0, true, nullptr},
        ArrivalCase{"PayloadBeyondReceived", chunkPacket(5, 3000, 100, 3), 1, false,
                    &CC::droppedMalformed},
        ArrivalCase{"IndexBeyondFrame", withHeader(header(1, 3, 5, 3000, 4, 100, 28), 28), 0, false,
                    &CC::droppedMalformed},
        ArrivalCase{"ShortChunkInside", withHeader(header(1, 3, 5, 3000, 0, 0, 100), 100), 0, false,
                    &CC::droppedMalformed},
        ArrivalCase{"LastChunkTooLong", withHeader(header(1, 3, 5, 1000, 0, 0, 1001), 1001), 0,
                    false, &CC::droppedMalformed},
        ArrivalCase{"EmptyFrame", withHeader(header(1, 3, 5, 0, 0, 0, 0), 0), 0, false,
                    &CC::droppedMalformed},
        ArrivalCase{"MoreChunksThanTheFieldsCarry",
                    withHeader(header(1, 3, 5, 65536u * 1024u + 1, 0, 0, 1024), 1024), 0, false,
                    &CC::droppedMalformed},
        ArrivalCase{"BelowNextNumberWanted", chunkPacket(4, 10, 0, 0), 0, false, &CC::droppedStale},
        ArrivalCase{"UnknownOpcode", withHeader(header(1, 9, 5, 10, 0, 0, 10), 10), 0, false,
                    &CC::droppedOther}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoArrivalLimit, DropsOnceTheQueueHoldsTheLimit) {
    VideoClient c;
    // The limit is given in KiB and the call returns it in bytes.
    ASSERT_EQ(avClientSetMaxBufSize(2), 2048);
    // The limit outlives this test's client, so it is put back on every way out of the test, a
    // failed ASSERT included; otherwise later tests would run with 2 KiB.
    struct Restore {
        ~Restore() { avClientSetMaxBufSize(kDefaultClientMaxBuf / 1024); }
    } restore;
    c.deliver(chunkPacket(0, 4096, 0, 0));
    c.deliver(chunkPacket(0, 4096, 0, 1));  // total 1024, just below: queued
    c.deliver(chunkPacket(0, 4096, 0, 2));  // total 2048: dropped
    EXPECT_EQ(c.queued(), 2);
    EXPECT_EQ(c.r->m_stats.droppedQueueFull.load(), 1u);
    // A frame that can never fit the limit is given up, not waited for forever.
    uint32_t frmNo = 0;
    std::vector<char> buf(4096);
    // Chunks 0 and 1 fill the queue to its limit, so the read must give frame 0 up at once,
    // without a packet of a later frame to prompt it.
    EXPECT_EQ(avRecvFrameData(c.index, buf.data(), 4096, nullptr, 0, &frmNo),
              AV_ER_INCOMPLETE_FRAME);
    // A late chunk of the frame already given up must not get in the way of frame 1, which is read
    // whole next.
    c.deliver(chunkPacket(0, 4096, 0, 3));
    c.deliver(chunkPacket(1, 100, 0, 0));
    EXPECT_EQ(avRecvFrameData(c.index, buf.data(), 4096, nullptr, 0, &frmNo), 100);
    EXPECT_EQ(frmNo, 1u);
}

// A packet that arrives while avRecvFrameData2 is deciding: the test hook delivers
// it just before the reader's k-th queue operation, with frame 1 already queued as
// reordering leaves it. Whatever the moment, frame 0 must come out whole, never as
// an empty success.
struct MidCallCase {
    const char* name;
    friend void PrintTo(const MidCallCase& c, std::ostream* os) { *os << c.name; }
    uint32_t frmSize;                  // of frame 0
    std::vector<uint16_t> before;      // chunks of frame 0 queued before the call
    uint16_t late;                     // the chunk that arrives during the call
    int atOperation;                   // 1-based queue operation it arrives before
};

class VideoArrivalDuringRead : public ::testing::TestWithParam<MidCallCase> {};

// Runs the reader in one thread and uses the queue's hook to place the late packet at an exact
// point inside the call, so each interleaving is repeatable.
TEST_P(VideoArrivalDuringRead, NeverHandsOutAFrameEmpty) {
    const MidCallCase& m = GetParam();
    VideoClient c;
    // When before is empty this delivers nothing, and frame 0 is entirely absent as the call
    // starts.
    c.run(feed(0, m.frmSize, 0, m.before), 0);
    c.run(feed(1, 10, 0, {0}), 1);
    // A packet two frames later is what ends the wait for frame 0, so the reader is ready to give
    // it up just as the missing chunk arrives.
    c.run(feed(1 + 1, 10, 0, {0}), 2);
    struct Arrival {
        const VideoClient* client;
        std::vector<uint8_t> packet;
        int left;
    } arrival{&c, chunkPacket(0, m.frmSize, 0, m.late), m.atOperation};
    const QueueLockHook hook{[](void* user) {
                                 auto* a = static_cast<Arrival*>(user);
                                 // Counts down the queue operations. Starting from 3, the first
                                 // two leave 2 and 1 and return, the third reaches 0 and delivers,
                                 // and every later one stops at the first test.
                                 if (a->left <= 0 || --a->left > 0) return;
                                 a->client->deliver(a->packet);  // its push runs the hook: left is 0
                             },
                             &arrival};
    PacketQueue_SetLockHook(c.r->m_pFrameQueue.get().get(), &hook);
    const int buf = static_cast<int>(m.frmSize);
    std::vector<char> out(static_cast<size_t>(buf));
    int actual = -1;
    uint32_t expected = 0, infoOut = 0, frmNo = 0;
    // Until the packet has arrived a call may say no data yet; frame 0 is whole.
    int got = kNoData;
    // Bounded so that a reader which never finds the frame fails the test instead of hanging it.
    // Any result other than no data yet, a loss included, ends the loop and is judged below.
    for (int calls = 0; calls < 6 && got == kNoData; ++calls) {
        got = avRecvFrameData2(c.index, out.data(), buf, &actual, &expected, nullptr, 0, &infoOut,
                               &frmNo);
    }
    // The hook and its arrival data are declared after the client and so are destroyed before it.
    // Left registered, the queue would hold a dangling pointer while the client is torn down.
    PacketQueue_SetLockHook(c.r->m_pFrameQueue.get().get(), nullptr);
    ASSERT_EQ(arrival.left, 0) << "the hook never ran";
    ASSERT_EQ(got, static_cast<int>(m.frmSize));
    EXPECT_EQ(actual, got);
    EXPECT_EQ(frmNo, 0u);
    for (size_t o = 0; o < m.frmSize; ++o) ASSERT_EQ(static_cast<uint8_t>(out[o]), frameByte(0, o));
    // The frames already queued must follow intact and in order, showing that the late packet
    // neither displaced nor swallowed them.
    c.run(recv2(10, 1, 10, 0, 10, 0, 10, 0, {0}), 4);
    c.run(recv2(10, 2, 10, 0, 10, 0, 10, 0, {0}), 5);
    EXPECT_EQ(c.r->m_stats.droppedMalformed.load(), 0u);
}

// A 100-byte frame has only chunk 0, so the late packet is the whole frame. A 2000-byte frame has
// chunk 0 with 1024 bytes and chunk 1 with 976, and the cases let either one come late.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoArrivalDuringRead,
    ::testing::Values(MidCallCase{"OnlyChunkBeforeFirstLook", 100, {}, 0, 1},
                      MidCallCase{"OnlyChunkBetweenSizesAndCount", 100, {}, 0, 2},
                      MidCallCase{"OnlyChunkBeforeTheTake", 100, {}, 0, 3},
                      MidCallCase{"LastChunkBetweenSizesAndCount", 2000, {0}, 1, 2},
                      MidCallCase{"LastChunkBeforeTheTake", 2000, {0}, 1, 3},
                      MidCallCase{"FirstChunkBetweenSizesAndCount", 2000, {1}, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the queue is at its limit every packet that arrives is dropped, so the
// frame asked for can never gain its missing chunks: the reader gives it up and
// the frames after it flow again.
struct LimitCase {
    const char* name;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
    int limitKiB;
    std::vector<Step> steps;
};

class VideoReaderAtLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(VideoReaderAtLimit, GivesUpWhatCanNoLongerComplete) {
    // Declared before the client, so the limit is restored only after the client is gone.
    struct Restore {
        ~Restore() { avClientSetMaxBufSize(kDefaultClientMaxBuf / 1024); }
    } restore;
    VideoClient c;
    // Set after the record was claimed, so these cases also depend on arrivals honouring the
    // current limit.
    avClientSetMaxBufSize(GetParam().limitKiB);
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        c.run(steps[i], i);
        if (HasFatalFailure()) return;
    }
}

// In the second case frame 0 takes 3 KiB of the 8, so only chunks 0 to 4 of frame 1 fit and its
// read later gives 5 * 1024 bytes. Reading frame 0 frees space again, which lets frames 3 to 6 in,
// while frame 2 was turned away and is reported lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoReaderAtLimit,
    ::testing::Values(
        // 12 chunks against 8 KiB: 8 are queued, the rest and what follows dropped.
        LimitCase{"FrameLargerThanTheLimit",
                  8,
                  {feed(0, 12 * 1024, 0, range(12)), feed(1, 10, 0, {0}), feed(2, 10, 0, {0}),
                   recv2(kInc, 0, 12 * 1024, 0, 12 * 1024, 0, 8 * 1024, 0, range(8)),
                   feed(3, 10, 0, {0}), feed(4, 10, 0, {0}), feed(5, 10, 0, {0}),
                   feed(6, 10, 0, {0}), recv2(kLost, 1, 0, 0, 10, 0, 0, 0),
                   recv2(kLost, 2, 0, 0, 10, 0, 0, 0), recv2(10, 3, 10, 0, 10, 0, 10, 0, {0})}},
        // Frame 0 lacks its last chunk; frame 1 fills the queue, so nothing of frame
        // 2 gets in to end the wait.
        LimitCase{"MissingChunkThenAFrameThatFillsTheQueue",
                  8,
                  {feed(0, 4096, 0, {0, 1, 2}), feed(1, 8 * 1024, 0, range(8)),
                   feed(2, 10, 0, {0}),
                   recv2(kInc, 0, 4096, 0, 8 * 1024, 0, 3 * 1024, 0, {0, 1, 2}),
                   feed(3, 10, 0, {0}), feed(4, 10, 0, {0}), feed(5, 10, 0, {0}),
                   feed(6, 10, 0, {0}),
                   recv2(kInc, 1, 8 * 1024, 0, 8 * 1024, 0, 5 * 1024, 0, range(5)),
                   recv2(kLost, 2, 0, 0, 10, 0, 0, 0), recv2(10, 3, 10, 0, 10, 0, 10, 0, {0})}},
        // One packet of frame 1 fills a 1 KiB queue while frame 0 never came.
        LimitCase{"LostFrameWhileOnePacketFillsTheQueue",
                  1,
                  {feed(1, 1024, 0, {0}), feed(2, 10, 0, {0}), recv2(kLost, 0, 0, 0, 1024, 0, 0, 0),
                   recv2(1024, 1, 1024, 0, 1024, 0, 1024, 0, {0})}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a receive queue holds in heap memory, counted allocation by allocation:
// each node and its data block with the allocator's header. Nothing else touches
// the queue meanwhile, so its chain can be walked from the head.
size_t heldMemory(PacketQueue* q) {
    // malloc_usable_size leaves out the allocator's own bookkeeping, so one word per allocation is
    // added for it.
    constexpr size_t kHeader = sizeof(size_t);
    size_t held = 0;
    for (const PacketNode* p = PacketQueue_Head(q); p != nullptr; p = p->next.get()) {
        // Valid only while each node is an allocation of its own and p is the address the
        // allocator returned. The cast is needed because malloc_usable_size takes a pointer to
        // non-const.
        held += malloc_usable_size(const_cast<PacketNode*>(p)) + kHeader;
        // A node may have no data block, in which case only the node itself counts.
        if (p->data) held += malloc_usable_size(p->data.get()) + kHeader;
    }
    return held;
}

// A peer filling a channel's receive queues with packets of one size until the
// limit turns them away: memory held stays within a small factor of the limit
// whatever the size, and full 1024-byte packets fill it as many as ever.
struct HoldCase {
    const char* name;
    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
    bool ioctrl;       // control messages rather than video chunks
    uint32_t payload;  // bytes of each packet's payload
};

class ReceiveLimitMemory : public ::testing::TestWithParam<HoldCase> {};

// Fills one queue without ever reading from it, until the first packet is turned away, then
// measures the heap it occupies. One-byte frames are the hard case: if only payload were counted,
// 65536 of them would fit in 64 KiB, each with a node and a data block of its own.
TEST_P(ReceiveLimitMemory, WhatAQueueHoldsStaysNearItsLimit) {
    const HoldCase& h = GetParam();
    constexpr int kLimitKiB = 64;
    constexpr size_t kLimit = kLimitKiB * 1024;
    struct Restore {
        ~Restore() { avClientSetMaxBufSize(kDefaultClientMaxBuf / 1024); }
    } restore;
    VideoClient c;
    avClientSetMaxBufSize(kLimitKiB);
    // Stops at the first drop, which is why the counter is exactly 1 afterwards. The upper bound
    // ends the loop if the limit never takes effect.
    for (uint32_t i = 0; i < 200000 && c.r->m_stats.droppedQueueFull.load() == 0; ++i) {
        if (h.ioctrl) {
            Bytes b = header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, i + 1, 0, 0, 0,
                             static_cast<uint16_t>(h.payload));
            // The payload is a 4-byte message type followed by zeros, so h.payload must be at
            // least 4 or the unsigned subtraction would wrap. A payload of 4 is a message with no
            // body.
            b.u32(VIDLANE_IOTYPE_USER_MIN).zeros(h.payload - 4);
            const std::vector<uint8_t> pkt = b;
            _doClientAVCtrl(*c.r, pkt.data(), pkt.size());
        } else {
            // Each packet is a complete frame with its own number, which needs h.payload to be at
            // most 1024.
            c.deliver(chunkPacket(i, h.payload, 0, 0));
        }
    }
    ASSERT_EQ(c.r->m_stats.droppedQueueFull.load(), 1u) << "the limit never turned a packet away";
    PacketQueue* q = h.ioctrl ? c.r->m_pIOCtrlQueue.get() : c.r->m_pFrameQueue.get().get();
    const size_t held = heldMemory(q);
    std::printf("%s: %d packets hold %zu bytes against a %zu-byte limit\n", h.name,
                PacketQueue_Count(q), held, kLimit);
    EXPECT_LE(held, 2 * kLimit);
    // Overhead may be charged to small packets but must not reduce the room for full ones: 64
    // packets of 1024 bytes still fit in 64 KiB, for video and control messages alike.
    if (h.payload == 1024) EXPECT_EQ(PacketQueue_Count(q), static_cast<int>(kLimit / 1024));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveLimitMemory,
                         ::testing::Values(HoldCase{"OneByteFrames", false, 1},
                                           HoldCase{"SmallFrames", false, 100},
                                           HoldCase{"FullChunks", false, 1024},
                                           HoldCase{"EmptyControlMessages", true, 4},
                                           HoldCase{"FullControlMessages", true, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoFrameWrap, FrameNumbersWrapAround) {
    VideoClient c;
    // Together with the next line, puts the record in the state it has after handing out frame
    // 0xFFFFFFFD, just short of the wrap.
    c.r->m_bVideoOut = 1;
    c.r->m_nVideoLastOutFrmNo = 0xFFFFFFFDu;
    c.run(feed(0xFFFFFFFEu, 10, 0, {0}), 0);
    // The number last handed out comes again and must be dropped as stale. It is the only such
    // drop: frame 0, fed after 0xFFFFFFFF, has to count as newer although a plain comparison would
    // call it older.
    c.run(feed(0xFFFFFFFDu, 10, 0, {0}), 1);
    c.run(feed(0xFFFFFFFFu, 10, 0, {0}), 2);
    c.run(feed(0, 10, 0, {0}), 3);
    c.run(recv(10, 0xFFFFFFFEu, 10, 0, 10), 4);
    c.run(recv(10, 0xFFFFFFFFu, 10, 0, 10), 5);
    c.run(recv(10, 0, 10, 0, 10), 6);
    EXPECT_EQ(c.r->m_stats.droppedStale.load(), 1u);
}

struct ArgCase {
    const char* name;
    friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
    // Added to the claimed index. The offsets 4 and -1 give the intended bad indexes because the
    // claimed record is index 0.
    int indexOffset;
    bool nullData;
    int buf;
    int nullOut;  // which out-pointer is null: 0 none, 1..4
};

class VideoReadArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(VideoReadArgs, RefusedBeforeAnythingIsRead) {
    const ArgCase& c = GetParam();
    VideoClient client;
    client.run(feed(0, 10, 0, {0}), 0);
    std::vector<char> buf(64);
    char* data = c.nullData ? nullptr : buf.data();
    int actual = 0;
    uint32_t expected = 0, infoOut = 0, frmNo = 0;
    const int idx = client.index + c.indexOffset;
    EXPECT_EQ(
        avRecvFrameData2(idx, data, c.buf, c.nullOut == 1 ? nullptr : &actual,
                         c.nullOut == 2 ? nullptr : &expected, nullptr, 0,
                         c.nullOut == 3 ? nullptr : &infoOut, c.nullOut == 4 ? nullptr : &frmNo),
        AV_ER_INVALID_ARG);
    // avRecvFrameData has no out-pointer but the frame number. In cases 1 to 3 its arguments would
    // be valid, and it would hand out the queued frame instead of refusing.
    if (c.nullOut == 0 || c.nullOut == 4) {
        EXPECT_EQ(avRecvFrameData(idx, data, c.buf, nullptr, 0, c.nullOut == 4 ? nullptr : &frmNo),
                  AV_ER_INVALID_ARG);
    }
    // The frame fed at the start is still queued, so no refused call consumed anything.
    EXPECT_EQ(client.queued(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoReadArgs,
                         ::testing::Values(ArgCase{"IndexAtCount", 4, false, 64, 0},
                                           ArgCase{"IndexNegative", -1, false, 64, 0},
                                           ArgCase{"NullData", 0, true, 64, 0},
                                           ArgCase{"ZeroBuffer", 0, false, 0, 0},
                                           ArgCase{"NullActualSize", 0, false, 64, 1},
                                           ArgCase{"NullExpectedSize", 0, false, 64, 2},
                                           ArgCase{"NullInfoSize", 0, false, 64, 3},
                                           ArgCase{"NullFrameNumber", 0, false, 64, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClosedCase {
    const char* name;
    friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
    // The flag of the record that the case raises, as a pointer to member; code is what both reads
    // must then return.
    AVInfo::Flag AVInfo::*flag;
    int code;
};

class VideoClosedChannel : public ::testing::TestWithParam<ClosedCase> {};

// A closed channel wins over buffered data: frame 0 is complete and queued, yet the read returns
// the closing code.
TEST_P(VideoClosedChannel, ReportsTheClosingCodeAndDropsTheQueue) {
    VideoClient c;
    c.run(feed(0, 10, 0, {0}), 0);
    (*c.r.*GetParam().flag).store(1);
    std::vector<char> buf(64);
    uint32_t frmNo = 0, expected = 0, infoOut = 0;
    int actual = 0;
    EXPECT_EQ(avRecvFrameData(c.index, buf.data(), 64, nullptr, 0, &frmNo), GetParam().code);
    // The first read after closing also lets go of the queue, so the second read below has to find
    // the code with no queue present.
    EXPECT_TRUE(c.r->m_pFrameQueue.isNull());
    EXPECT_EQ(
        avRecvFrameData2(c.index, buf.data(), 64, &actual, &expected, nullptr, 0, &infoOut, &frmNo),
        GetParam().code);
    c.deliver(chunkPacket(1, 10, 0, 0));  // arrives after the queue is gone
    EXPECT_EQ(c.r->m_stats.droppedOther.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoClosedChannel,
    ::testing::Values(ClosedCase{"Closed", &AVInfo::m_bExit, AV_ER_SESSION_CLOSE_BY_REMOTE},
                      ClosedCase{"RemoteTimeout", &AVInfo::m_bRemoteTimeout, AV_ER_REMOTE_TIMEOUT},
                      ClosedCase{"InvalidSession", &AVInfo::m_bInvalidSID, AV_ER_SESSION_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

// Buffers something in each place the clean must reach: a frame half joined by avRecvFrameData, a
// queued packet and a filled audio slot.
TEST(VideoCleanBuf, DropsEverythingBufferedAndKeepsPositions) {
    VideoClient c;
    EXPECT_EQ(avClientCleanBuf(4), AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientCleanBuf(1), AV_ER_INVALID_ARG);  // a free record
    c.run(feed(0, 10, 0, {0}), 0);
    c.run(recv(10, 0, 10, 0, 10), 1);
    c.run(feed(1, 3000, 0, {0, 1}), 2);
    c.run(recv(kNoData, 0, 0, 0, 3000), 3);  // frame 1 is being joined
    c.run(feed(2, 10, 0, {0}), 4);
    // Gives the by-number reader a position other than its starting one, so the check after the
    // clean can tell a kept position from a reset one.
    c.r->m_nVideoReadFrmNo2.store(1);
    {
        // The audio slots are touched under their mutex, and the inner block releases it before
        // avClientCleanBuf runs.
        platform::MutexLock lock(c.r->m_csAudio);
        c.r->m_audioSlots[3].state = AUDIO_SLOT_FILLED;
    }
    EXPECT_EQ(avClientCleanBuf(c.index), 0);
    EXPECT_EQ(c.queued(), 0);
    {
        platform::MutexLock lock(c.r->m_csAudio);
        EXPECT_EQ(c.r->m_audioSlots[3].state, AUDIO_SLOT_EMPTY);
    }
    EXPECT_EQ(c.r->m_nVideoReadFrmNo2.load(), 1u);
    // Neither way of reading may find anything left, not even the chunks of frame 1 taken up
    // before the clean.
    c.run(recv(kNoData, 0, 0, 0, 3000), 5);
    c.run(recv2(kNoData, 0, 0, 0, 3000, 0, 0, 0), 6);
    // The frame being joined went too; its number is still the one expected.
    c.run(feed(1, 3000, 0, {0, 1, 2}), 7);
    // All three chunks were sent again, so the frame must come out whole, with nothing kept from
    // the first attempt.
    c.run(recv(3000, 1, 3000, 0, 3000), 8);
}

}  // namespace
}  // namespace vidlane::test
