// Audio over a scripted session: the exact packets the server writes, the
// client's storing and in-order reading, its loss checks and resend requests,
// and the server's answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "server/server.hpp"
#include "support/test_support.hpp"

namespace vidlane {
namespace {

// Names each parameterised case after its `name`.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

using test::Bytes;
using test::header;
using Packet = std::vector<uint8_t>;

// Both records sit on the same scripted session and differ in channel: the server side claims
// channel 0, the client side channel 1.
constexpr uint8_t kServCh = 0;
constexpr uint8_t kCliCh = 1;

// An audio packet built independently of the library's encoder.
Packet audioPacket(uint8_t opcode, uint32_t frmNo, const Packet& info, const Packet& data) {
    // The frame size field counts information plus data, while the payload size field counts the
    // data alone. With 8 bytes of information and 320 of data the header says 328, 8 and 320, and
    // the information goes first in the body.
    Bytes b =
        header(AV_PACKET_TRANS, opcode, frmNo, static_cast<uint32_t>(info.size() + data.size()), 0,
               static_cast<uint16_t>(info.size()), static_cast<uint16_t>(data.size()));
    b.raw(info.data(), info.size()).raw(data.data(), data.size());
    return b;
}
// The bytes of frame n: distinct per frame and per position.
Packet frameBytes(uint32_t n, size_t size) {
    Packet p(size);
    // The sum is cut to one byte, so frame 3 starts 21, 22, 23. Frames n and n + 256 therefore
    // hold equal bytes, and only the number in the header tells frame 257 from frame 1.
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(n * 7 + i);
    return p;
}
// Builds the expected request: a control header whose only non-zero size is the payload, four
// bytes per number, then the numbers in list order. For {12, 15} the payload size is 8 and the
// packet 32 bytes.
Packet resendRequest(const std::vector<uint32_t>& frmNos) {
    Bytes b = header(AV_PACKET_CTRL, OPCODE_AV_AUDIO_RESEND, 0, 0, 0, 0,
                     static_cast<uint16_t>(4 * frmNos.size()));
    for (uint32_t f : frmNos) b.u32(f);
    return b;
}

// What one read call gave back, kept together so that a test can check the reported number on
// failures too.
struct Read {
    int result;
    uint32_t frmNo;
};

// Fixture holding a server record and a client record on one scripted session. Nothing passes
// between them by itself: a test feeds the client through deliver() and collects what either side
// wrote through written(), so each exchange is driven step by step.
class AudioScript : public ::testing::Test {
  protected:
    void SetUp() override {
        servIdx = claimRecord(script.sid, kServCh, true, &serv);
        cliIdx = claimRecord(script.sid, kCliCh, false, &cli);
        // A failed assertion here ends SetUp and skips the test body, so the records are not used
        // unless both claims succeeded.
        ASSERT_GE(servIdx, 0);
        ASSERT_GE(cliIdx, 0);
        // No login exchange takes place, so the server record is marked as logged in by hand. The
        // client record is left as it was claimed, and the NotLoggedIn send case relies on that.
        serv->m_bLogin.store(1);
        // Sending is refused with AV_ER_NO_SERVER_STARTED while this is zero. TearDown does not
        // set it back, which is why the test that needs it at zero looks at it first.
        lib().serverStarted.store(1);
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the session and the library guard
        // still exist while the records are released.
        _releaseAVInfo(servIdx, serv);
        _releaseAVInfo(cliIdx, cli);
    }

    // The argument n only chooses the data bytes. The number in the packet comes from the record's
    // own counter, so a test that compares packets has to send n = 0, 1, 2 and so on in step with
    // it. Empty information is passed as a null pointer with size 0.
    int send(uint32_t n, size_t dataSize = 20, const Packet& info = {}) {
        const Packet data = frameBytes(n, dataSize);
        return avSendAudioData(servIdx, reinterpret_cast<const char*>(data.data()),
                               static_cast<int>(dataSize), info.empty() ? nullptr : info.data(),
                               static_cast<int>(info.size()));
    }
    // Hands the packet straight to the client's handler on the calling thread, so its effects can
    // be checked as soon as this returns.
    void deliver(const Packet& p) { audioOnClientPacket(*cli, p.data(), p.size()); }
    void deliverFrame(uint8_t opcode, uint32_t n) {
        deliver(audioPacket(opcode, n, {}, frameBytes(n, 20)));
    }
    // Reads one frame with a buffer of exactly cap bytes; passing less than the frame's size
    // provokes the failure for a small buffer.
    Read recv(Packet* data = nullptr, int cap = 64) {
        Packet buf(static_cast<size_t>(cap));
        // A number no test expects from a read, so a call that leaves it unset is noticed when the
        // number is compared.
        Read r{0, 0xFFFFFFFFu};
        r.result =
            avRecvAudioData(cliIdx, reinterpret_cast<char*>(buf.data()), cap, nullptr, 0, &r.frmNo);
        // The result is the length of the data only when it is not negative; an error code used as
        // an offset would point before the buffer.
        if (data != nullptr && r.result >= 0) *data = Packet(buf.begin(), buf.begin() + r.result);
        return r;
    }
    // Every packet written so far (all writes are made on the calling thread).
    std::vector<Packet> written() {
        // Taking a packet removes it from the session, so a second call returns only what was
        // written since the first. Tests also call this just to throw away earlier packets.
        std::vector<Packet> out;
        while (script.pending() > 0) out.push_back(script.take(100));
        return out;
    }
    // Moves the client to any point in the number sequence, so that cases around 4294967295 need
    // not deliver the frames before it. The highest number is set under the audio lock, the read
    // position through its atomic.
    void setClientState(uint32_t readFrmNo, uint32_t maxFrmNo) {
        cli->m_nAudioReadFrmNo.store(readFrmNo);
        platform::MutexLock g(cli->m_csAudio);
        cli->m_nAudioMaxFrmNo = maxFrmNo;
    }
    // Puts a frame in the client table without going through the receive path.
    void preload(uint32_t n) {
        // Takes an empty slot and fills it directly, so no arrival is handled and no loss check is
        // set off. The highest number seen is given separately through setClientState().
        const Packet d = frameBytes(n, 20);
        const int slot = __Audio_Get_Empty_Slot(*cli);
        ASSERT_EQ(__Audio_Fill_Slot_Data(*cli, slot, d.data(), 20, nullptr, 0, n), 0);
    }

    // Declared before the session, so it is built first and destroyed last. It is set up for four
    // records: tests use index 3 as one not in use and index 4 as the first past the table.
    test::LibraryGuard guard{4};
    test::ScriptSession script;
    AVInfoPtr serv;
    AVInfoPtr cli;
    int servIdx = -1;
    int cliIdx = -1;
};

// Checks the packets byte by byte, then the record's counters, and last how the table of sent
// frames behaves once it is full.
TEST_F(AudioScript, SendWritesNumberedPacketsAndKeepsThem) {
    const Packet info = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(send(n, 320, info), 0);
    const std::vector<Packet> out = written();
    ASSERT_EQ(out.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(out[n], audioPacket(OPCODE_AV_AUDIO_DATA, n, info, frameBytes(n, 320)));
        // 24 bytes of header, 8 of information and 320 of data.
        EXPECT_EQ(out[n].size(), 352u);
    }
    // The counter holds the number the next frame will get, so it stands at 3 after frames 0, 1
    // and 2.
    EXPECT_EQ(serv->m_nAudioSendFrmNo.load(), 3u);
    EXPECT_EQ(__Audio_Count_Filled_Slots(*serv), 3);
    EXPECT_EQ(serv->m_stats.audioFramesSent.load(), 3u);

    // From the 257th frame on, each frame takes the place of the oldest.
    for (uint32_t n = 3; n <= 256; ++n) ASSERT_EQ(send(n), 0);
    // The slots are looked at directly, so the audio lock is taken first, as in the other tests
    // that read the table themselves.
    platform::MutexLock g(serv->m_csAudio);
    // Frames 0 to 255 fill the 256 slots in order. Frame 256 then replaces frame 0 in slot 0, and
    // slot 1 still holds frame 1.
    EXPECT_EQ(serv->m_audioSlots[0].frmNo, 256u);
    EXPECT_EQ(serv->m_audioSlots[1].frmNo, 1u);
}

// One call to avSendAudioData and the result it must give. The two null flags are separate from
// the sizes, so a null pointer can be combined with a non-zero size.
struct SendArgCase {
    const char* name;
    bool nullData;
    int dataSize;
    bool nullInfo;
    int infoSize;
    int avIndex;  // -100: the server channel; -200: the client channel
    int result;
    friend void PrintTo(const SendArgCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSendArgs : public AudioScript, public ::testing::WithParamInterface<SendArgCase> {};

TEST_P(AudioSendArgs, RefusesBadCallsWithoutSideEffects) {
    const SendArgCase& c = GetParam();
    // Larger than the biggest size in the table, 2000, so the sizes claimed in the cases stay
    // inside the buffer.
    static uint8_t buf[4096];
    // The case values exist before SetUp has claimed the records, so the real indexes are filled
    // in here. Other values, such as -1, 4 and 99, go through unchanged.
    const int idx = c.avIndex == -100 ? servIdx : c.avIndex == -200 ? cliIdx : c.avIndex;
    EXPECT_EQ(avSendAudioData(idx, c.nullData ? nullptr : reinterpret_cast<const char*>(buf),
                              c.dataSize, c.nullInfo ? nullptr : buf, c.infoSize),
              c.result);
    // A refused call must leave no trace: no packet written, no frame stored and no number used
    // up. An accepted one leaves exactly one of each.
    const bool accepted = c.result == 0;
    EXPECT_EQ(script.pending(), accepted ? 1 : 0);
    EXPECT_EQ(__Audio_Count_Filled_Slots(*serv), accepted ? 1 : 0);
    EXPECT_EQ(serv->m_nAudioSendFrmNo.load(), accepted ? 1u : 0u);
    // With the frame in slot 0 the next empty slot is 1; after a refusal it must still be 0. A
    // slot claimed and then forgotten on an error path would give 1 there.
    EXPECT_EQ(__Audio_Get_Empty_Slot(*serv), accepted ? 1 : 0);  // nothing left claimed
}

// Data and information together may take 1280 bytes: 1280 + 0 passes and 1280 + 1 is refused. The
// size is judged before the index, as 1281 bytes with index 99 shows. A negative information size
// must be caught on its own, since 2000 - 1000 gives 1000, which a test of the sum would let
// through.
INSTANTIATE_TEST_SUITE_P(
    All, AudioSendArgs,
    ::testing::Values(
        SendArgCase{"FullDataNoInfo", false, 1280, true, 0, -100, 0},
        SendArgCase{"OneByteTooMany", false, 1280, false, 1, -100, AV_ER_EXCEED_MAX_SIZE},
        SendArgCase{"SizeTestedBeforeIndex", false, 1281, true, 0, 99, AV_ER_EXCEED_MAX_SIZE},
        SendArgCase{"NullData", true, 10, true, 0, -100, AV_ER_INVALID_ARG},
        SendArgCase{"NoData", false, 0, true, 0, -100, AV_ER_INVALID_ARG},
        SendArgCase{"NegativeInfoSize", false, 10, false, -5, -100, AV_ER_INVALID_ARG},
        SendArgCase{"NegativeInfoSizeHidingOversize", false, 2000, false, -1000, -100,
                    AV_ER_INVALID_ARG},
        SendArgCase{"NullInfoWithSize", false, 10, true, 4, -100, AV_ER_INVALID_ARG},
        SendArgCase{"IndexPastTable", false, 10, true, 0, 4, AV_ER_INVALID_ARG},
        SendArgCase{"NegativeIndex", false, 10, true, 0, -1, AV_ER_INVALID_ARG},
        SendArgCase{"NotLoggedIn", false, 10, true, 0, -200, AV_ER_NOT_LOGGED_IN}),
    caseName);

// Does not use the fixture, because its SetUp marks a server as started.
TEST(AudioSendNoServer, RefusedBeforeAnyServerStarted) {
    if (lib().serverStarted.load() != 0) GTEST_SKIP() << "a server started earlier in this process";
    test::LibraryGuard guard(3);
    const char data[4] = {};
    // No record is claimed here, yet the answer is about the missing server and not about a bad
    // index, so that condition has to be tested first.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(avSendAudioData(i, data, 4, nullptr, 0), AV_ER_NO_SERVER_STARTED);
}

class AudioSendWriteFailure : public AudioScript, public ::testing::WithParamInterface<int> {};

// Follows a record through a closing failure. Frame 0 is sent, frame 1 fails and leaves the
// counter at 1, and a later send is refused although writes would succeed again.
TEST_P(AudioSendWriteFailure, ReturnsTransportResultAndKeepsNumber) {
    const int transport = GetParam();
    ASSERT_EQ(send(0), 0);
    // From here on writes on the session return this value; setting 0 makes them succeed again.
    ASSERT_EQ(vls_script_set_write_result(script.sid, transport), 0);
    EXPECT_EQ(send(1), transport);
    EXPECT_EQ(serv->m_nAudioSendFrmNo.load(), 1u);    // the failed frame's number is reused
    EXPECT_EQ(__Audio_Count_Filled_Slots(*serv), 2);  // but its copy stays stored
    ASSERT_EQ(vls_script_set_write_result(script.sid, 0), 0);
    // The record remembers the failure: the send reports the code derived from the earlier
    // transport result, not the state of the session now.
    EXPECT_EQ(send(2), transportClosingCode(transport));
}

// These results end sending on the record. The next test uses -46, which does not.
INSTANTIATE_TEST_SUITE_P(Closing, AudioSendWriteFailure, ::testing::Values(-22, -23, -14));

// Contrast to the closing results: the caller is told 0 and the number moves on, so the next frame
// gets a new number instead of reusing this one.
TEST_F(AudioScript, OtherWriteFailuresCountAsSent) {
    ASSERT_EQ(vls_script_set_write_result(script.sid, -46), 0);
    EXPECT_EQ(send(0), 0);
    EXPECT_EQ(serv->m_nAudioSendFrmNo.load(), 1u);
}

// One client scenario: packets arrive (or the reader reads) in the order given.
struct Step {
    // For First and Resend the result field is unused and simply written as 0 in the tables.
    enum Kind { First, Resend, Read } kind;
    uint32_t frmNo;  // frame delivered, or the number a read must report
    int result;      // read result: >= 0 means the frame, handed out byte-exact
};

struct ReadCase {
    const char* name;
    std::vector<Step> steps;
    int waitingAfter;  // avCheckAudioBuf at the end
    // The number the next read will look for, one past the last frame handed out or reported lost.
    uint32_t readPosAfter;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class AudioClientRead : public AudioScript, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AudioClientRead, HandsOutInNumberOrder) {
    for (const Step& s : GetParam().steps) {
        if (s.kind == Step::Read) {
            Packet data;
            const Read r = recv(&data);
            EXPECT_EQ(r.result, s.result) << "read expecting frame " << s.frmNo;
            // A read that finds nothing yet reports no number worth checking. A lost frame does
            // report one: the number that was skipped.
            if (s.result != AV_ER_NO_DATA_YET) {
                EXPECT_EQ(r.frmNo, s.frmNo);
            }
            // Tests the actual result, not the expected one, so data from a read that succeeded
            // unexpectedly is compared as well.
            if (r.result >= 0) {
                EXPECT_EQ(data, frameBytes(s.frmNo, 20));
            }
        } else {
            deliverFrame(s.kind == Step::First ? OPCODE_AV_AUDIO_DATA : OPCODE_AV_AUDIO_RESEND,
                         s.frmNo);
        }
    }
    EXPECT_EQ(avCheckAudioBuf(cliIdx), GetParam().waitingAfter);
    EXPECT_EQ(cli->m_nAudioReadFrmNo.load(), GetParam().readPosAfter);
}

// The size of the frames that deliverFrame() builds, and so the result of a read that succeeds.
constexpr int kData = 20;
constexpr int kLost = AV_ER_FRAME_LOST;
constexpr int kNoData = AV_ER_NO_DATA_YET;
using K = Step::Kind;

// In the gap case frames 0 and 2 are stored. Read 0 moves the position to 1; frame 1 is missing
// while 2 waits, so the read reports 1 lost and moves to 2; read 2 moves to 3. The resend of 1 is
// now behind the position and is dropped, so the next read finds no data. A resend whose number
// equals the position is still accepted.
INSTANTIATE_TEST_SUITE_P(
    All, AudioClientRead,
    ::testing::Values(
        ReadCase{"InOrder",
                 {{K::First, 0, 0},
                  {K::First, 1, 0},
                  {K::First, 2, 0},
                  {K::Read, 0, kData},
                  {K::Read, 1, kData},
                  {K::Read, 2, kData},
                  {K::Read, 3, kNoData}},
                 0,
                 3},
        ReadCase{"OutOfOrderArrival",
                 {{K::First, 2, 0},
                  {K::First, 0, 0},
                  {K::Resend, 1, 0},
                  {K::Read, 0, kData},
                  {K::Read, 1, kData},
                  {K::Read, 2, kData}},
                 0,
                 3},
        ReadCase{"GapReportedLostThenLateResendDropped",
                 {{K::First, 0, 0},
                  {K::First, 2, 0},
                  {K::Read, 0, kData},
                  {K::Read, 1, kLost},
                  {K::Read, 2, kData},
                  {K::Resend, 1, 0},
                  {K::Read, 3, kNoData}},
                 0,
                 3},
        ReadCase{"ResendAtReadPositionAccepted",
                 {{K::First, 0, 0}, {K::Read, 0, kData}, {K::Resend, 1, 0}, {K::Read, 1, kData}},
                 0,
                 2},
        // A late first transmission the reader has passed is not stored, so the
        // next missing frame is still waited for instead of reported lost.
        ReadCase{"StaleFirstTransmissionNotStored",
                 {{K::First, 0, 0},
                  {K::First, 2, 0},
                  {K::Read, 0, kData},
                  {K::Read, 1, kLost},
                  {K::Read, 2, kData},
                  {K::First, 1, 0},
                  {K::Read, 3, kNoData},
                  {K::First, 3, 0},
                  {K::Read, 3, kData}},
                 0,
                 4},
        // Before any frame 0 was stored a stale resend is dropped as well.
        ReadCase{"StaleResendBeforeFrameZero",
                 {{K::First, 1, 0},
                  {K::First, 2, 0},
                  {K::Read, 0, kLost},
                  {K::Read, 1, kData},
                  {K::Resend, 0, 0},
                  {K::Read, 2, kData},
                  {K::Read, 3, kNoData}},
                 0,
                 3},
        ReadCase{
            "DuplicateTakesOneSlot", {{K::First, 5, 0}, {K::First, 5, 0}, {K::Resend, 5, 0}}, 1, 0},
        ReadCase{"WaitsWhileNothingNewer", {{K::Read, 0, kNoData}, {K::Read, 0, kNoData}}, 0, 0}),
    caseName);

// A second copy of a frame still in the table is dropped and counted, and the first copy stays
// readable.
TEST_F(AudioScript, DuplicateDoesNotHideFrameFromReader) {
    deliverFrame(OPCODE_AV_AUDIO_DATA, 0);
    deliverFrame(OPCODE_AV_AUDIO_DATA, 0);
    platform::MutexLock g(cli->m_csAudio);
    int filled = 0;
    for (const AudioSlot& s : cli->m_audioSlots) filled += s.state == AUDIO_SLOT_FILLED ? 1 : 0;
    EXPECT_EQ(filled, 1);  // and none left claimed by the duplicate test
    EXPECT_EQ(cli->m_stats.droppedOther.load(), 1u);
}

// A frame that cannot be handed out is still used up: the position moves past it and its slot is
// freed, so a reader with too small a buffer is not stuck on the same frame.
TEST_F(AudioScript, ReadOutFailureAdvancesAndHandsSlotBack) {
    deliverFrame(OPCODE_AV_AUDIO_DATA, 0);
    deliverFrame(OPCODE_AV_AUDIO_DATA, 1);
    // One byte less than the 20 the frame needs.
    const Read small = recv(nullptr, 19);
    EXPECT_EQ(small.result, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    EXPECT_EQ(small.frmNo, 0u);
    Packet data;
    const Read next = recv(&data);
    EXPECT_EQ(next.result, 20);
    EXPECT_EQ(next.frmNo, 1u);
    // The failed frame's slot is empty again, not claimed for ever.
    EXPECT_EQ(__Audio_Get_Empty_Slot(*cli), 0);

    // Information wanted into a null buffer: the same, through the same path.
    deliverFrame(OPCODE_AV_AUDIO_DATA, 2);
    char buf[64];
    uint32_t frmNo = 0;
    // Unlike a null data buffer, a null information buffer with a size is noticed only after the
    // frame has been picked. The number is therefore reported as 2 and the frame is gone, even
    // though it carried no information.
    EXPECT_EQ(avRecvAudioData(cliIdx, buf, 64, nullptr, 8, &frmNo), AV_ER_INVALID_ARG);
    EXPECT_EQ(frmNo, 2u);
    EXPECT_EQ(avCheckAudioBuf(cliIdx), 0);
}

// Information longer than the caller's room is cut without an error: 16 bytes arrive, 4 are
// copied, and the result is still the data length, 30. The four zeros after them show that nothing
// was written past the given size.
TEST_F(AudioScript, ReadHandsOutFrameInformationCut) {
    const Packet info = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    deliver(audioPacket(OPCODE_AV_AUDIO_DATA, 0, info, frameBytes(0, 30)));
    char data[64];
    char got[8] = {};
    uint32_t frmNo = 9;
    EXPECT_EQ(avRecvAudioData(cliIdx, data, 64, got, 4, &frmNo), 30);
    EXPECT_EQ(frmNo, 0u);
    EXPECT_EQ(Packet(got, got + 8), (Packet{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(Packet(data, data + 30), frameBytes(0, 30));
}

// A hand-built packet and whether the client must store it.
struct PacketCase {
    const char* name;
    Packet pkt;
    bool stored;
    friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

class AudioClientPacket : public AudioScript, public ::testing::WithParamInterface<PacketCase> {};

// The header's sizes and the number of body bytes are given independently, so a packet can claim
// more than it carries.
Packet withSizes(uint32_t frmSize, uint16_t info, uint16_t payload, size_t bodyBytes) {
    Bytes b = header(AV_PACKET_TRANS, OPCODE_AV_AUDIO_DATA, 0, frmSize, 0, info, payload);
    b.zeros(bodyBytes);
    return b;
}

// A refused packet must be counted as malformed exactly once, and an accepted one not at all.
TEST_P(AudioClientPacket, StoresOnlyPacketsWithinLimitsAndBytesReceived) {
    const PacketCase& c = GetParam();
    deliver(c.pkt);
    EXPECT_EQ(avCheckAudioBuf(cliIdx), c.stored ? 1 : 0);
    EXPECT_EQ(cli->m_stats.droppedMalformed.load(), c.stored ? 0u : 1u);
}

// Three separate limits are covered. The frame size may be 1280 but not 1281; the claimed parts
// must have arrived, so 100 claimed with 99 present fails; and information plus data may not pass
// 1280 even if the frame size says 10 and all 2000 bytes are there. A frame with no body is stored
// as an empty one.
INSTANTIATE_TEST_SUITE_P(
    All, AudioClientPacket,
    ::testing::Values(PacketCase{"Full1280", withSizes(1280, 80, 1200, 1280), true},
                      PacketCase{"FrmSize1281", withSizes(1281, 81, 1200, 1281), false},
                      PacketCase{"DataPastBytesReceived", withSizes(100, 0, 100, 99), false},
                      PacketCase{"InfoPastBytesReceived", withSizes(40, 40, 0, 10), false},
                      PacketCase{"SizesAbove1280", withSizes(10, 1000, 1000, 2000), false},
                      PacketCase{"HeaderOnly", withSizes(0, 0, 0, 0), true}),
    caseName);

// Frames 0 and 1 are read, so the position is 2. Clearing drops frames 2 and 3 but leaves the
// position, and a resend of frame 1 is then still recognised as stale.
TEST_F(AudioScript, ClearedTableKeepsPositionAndDropsStale) {
    for (uint32_t n = 0; n < 4; ++n) deliverFrame(OPCODE_AV_AUDIO_DATA, n);
    ASSERT_EQ(recv().result, 20);
    ASSERT_EQ(recv().result, 20);
    __Audio_Clear_Slots(*cli);
    EXPECT_EQ(avCheckAudioBuf(cliIdx), 0);
    EXPECT_EQ(cli->m_nAudioReadFrmNo.load(), 2u);
    deliverFrame(OPCODE_AV_AUDIO_RESEND, 1);
    EXPECT_EQ(avCheckAudioBuf(cliIdx), 0);
    EXPECT_EQ(cli->m_stats.droppedStale.load(), 1u);
}

TEST_F(AudioScript, ReadAndCountRefuseBadRecords) {
    char buf[8];
    uint32_t frmNo = 0;
    for (int idx : {-1, 4, 3}) {  // 3: a record not in use
        EXPECT_EQ(avCheckAudioBuf(idx), AV_ER_INVALID_ARG) << idx;
        EXPECT_EQ(avRecvAudioData(idx, buf, 8, nullptr, 0, &frmNo), AV_ER_INVALID_ARG) << idx;
    }
    EXPECT_EQ(avRecvAudioData(cliIdx, nullptr, 8, nullptr, 0, &frmNo), AV_ER_INVALID_ARG);
    EXPECT_EQ(avRecvAudioData(cliIdx, buf, 0, nullptr, 0, &frmNo), AV_ER_INVALID_ARG);
    EXPECT_EQ(avRecvAudioData(cliIdx, buf, 8, nullptr, 0, nullptr), AV_ER_INVALID_ARG);
    // Set last, because from here on both calls on this record answer with the timeout, even for
    // valid arguments.
    cli->setFlag(cli->m_bRemoteTimeout);
    EXPECT_EQ(avCheckAudioBuf(cliIdx), AV_ER_REMOTE_TIMEOUT);
    EXPECT_EQ(avRecvAudioData(cliIdx, buf, 8, nullptr, 0, &frmNo), AV_ER_REMOTE_TIMEOUT);
}

// Nothing is read during this test, so the position stays 0 and each check looks at the numbers
// from 0 up to the newest arrival.
TEST_F(AudioScript, LossCheckRunsOnFirstSeventhAndThirteenthStored) {
    // Frame 0 and 10 never arrive; duplicates and resends must not move the count.
    std::vector<std::vector<Packet>> afterEach;
    // Counting only stored first transmissions, frame 1 is the first, frame 7 the seventh (the
    // second 3 is skipped) and frame 14 the thirteenth (the resent 0 is skipped). The first two
    // checks ask for 0; by the third it has been resent, so only 10 is missing.
    const std::vector<std::pair<uint8_t, uint32_t>> arrivals = {
        {OPCODE_AV_AUDIO_DATA, 1},  {OPCODE_AV_AUDIO_DATA, 2},  {OPCODE_AV_AUDIO_DATA, 3},
        {OPCODE_AV_AUDIO_DATA, 3},  {OPCODE_AV_AUDIO_DATA, 4},  {OPCODE_AV_AUDIO_DATA, 5},
        {OPCODE_AV_AUDIO_DATA, 6},  {OPCODE_AV_AUDIO_DATA, 7},  {OPCODE_AV_AUDIO_RESEND, 0},
        {OPCODE_AV_AUDIO_DATA, 8},  {OPCODE_AV_AUDIO_DATA, 9},  {OPCODE_AV_AUDIO_DATA, 11},
        {OPCODE_AV_AUDIO_DATA, 12}, {OPCODE_AV_AUDIO_DATA, 13}, {OPCODE_AV_AUDIO_DATA, 14},
        {OPCODE_AV_AUDIO_DATA, 15}};
    for (const auto& [op, n] : arrivals) {
        deliverFrame(op, n);
        // Collected after each arrival, so a request is tied to the very packet that caused it.
        afterEach.push_back(written());
    }
    const std::vector<std::vector<Packet>> expected = {
        {resendRequest({0})},  {}, {}, {}, {}, {}, {}, {resendRequest({0})}, {}, {}, {}, {}, {}, {},
        {resendRequest({10})}, {}};
    EXPECT_EQ(afterEach, expected);
    EXPECT_EQ(cli->m_nAudioRecvCount, 14u);
    EXPECT_EQ(cli->m_stats.audioResendRequested.load(), 3u);
}

// A client state, the frame that arrives in it, and the requests that must follow. Each inner list
// of requests stands for one packet; an empty outer list means that nothing is written.
struct CheckCase {
    const char* name;
    uint32_t readPos;
    uint32_t maxBefore;
    std::vector<uint32_t> held;  // frames already in the table
    uint32_t arriving;           // the first transmission that triggers the check
    std::vector<std::vector<uint32_t>> requests;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class AudioLossCheck : public AudioScript, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(AudioLossCheck, RequestsExactlyTheMissingNumbers) {
    const CheckCase& c = GetParam();
    setClientState(c.readPos, c.maxBefore);
    for (uint32_t n : c.held) preload(n);
    // The record has stored no first transmission yet, so this one, if stored, is the first and
    // sets off the check.
    deliverFrame(OPCODE_AV_AUDIO_DATA, c.arriving);
    std::vector<Packet> expected;
    for (const auto& list : c.requests) expected.push_back(resendRequest(list));
    const std::vector<Packet> got = written();
    EXPECT_EQ(got, expected);
    // Bytes 16 and 17 are the payload size, low byte first. With the 24-byte header it must
    // account for the whole packet.
    for (const Packet& p : got) EXPECT_EQ(p.size(), 24u + (p[16] | (p[17] << 8)));
}

// Numbers from first up to but not including end, so numbers(10, 265) has 255 entries. The loop
// tests for inequality rather than order, so a range may also run through the wrap to 0.
std::vector<uint32_t> numbers(uint32_t first, uint32_t end) {
    std::vector<uint32_t> v;
    for (uint32_t n = first; n != end; ++n) v.push_back(n);
    return v;
}

// In TwoGaps the client waits for 10 and gets 20; of the numbers between, 12 and 15 are not held,
// so one packet lists both. A lag of 265 - 10 = 255 is still asked for in full, while 300 - 10 =
// 290 is too far behind and asks for nothing. Missing numbers on both sides of the wrap go out as
// two packets.
INSTANTIATE_TEST_SUITE_P(
    All, AudioLossCheck,
    ::testing::Values(
        CheckCase{"TwoGaps", 10, 19, {10, 11, 13, 14, 16, 17, 18, 19}, 20, {{12, 15}}},
        CheckCase{"NothingMissing", 10, 12, {10, 11, 12}, 13, {}},
        CheckCase{"LagOf256OrMore", 10, 299, {}, 300, {}},
        CheckCase{"LagOf255", 10, 264, {}, 265, {numbers(10, 265)}},
        CheckCase{
            "AcrossWrap", 4294967280u, 0, {}, 3, {numbers(4294967280u, 4294967295u), {0, 1, 2}}},
        CheckCase{
            "AcrossWrapNoneBelow", 4294967290u, 0, {0}, 1, {numbers(4294967290u, 4294967295u)}},
        // The late first transmission is older than the read position: not stored,
        // so no check runs and nothing is asked for.
        CheckCase{"StaleArrivalRunsNoCheck", 11, 10, {}, 4, {}}),
    caseName);

// A resend request given to the server and the frames it must answer with, in the order they are
// written.
struct AnswerCase {
    const char* name;     // also what the case prints as
    uint32_t framesSent;  // frames 0.. sent through avSendAudioData first
    Packet request;
    bool loggedIn;
    int writeResult;  // 0: writes succeed
    std::vector<uint32_t> resent;
    bool malformed = false;  // counted as a malformed packet
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

// Changes the claimed payload size and the bytes present independently. cutRequest({3, 4, 5}, 10,
// 3) claims 10 bytes with 12 there, which makes two whole entries; cutRequest({3, 4, 5}, 12, 2)
// claims 12 with only 8 there.
Packet cutRequest(const std::vector<uint32_t>& frmNos, uint16_t payloadSize, size_t keepEntries) {
    Packet p = resendRequest(frmNos);
    p[16] = static_cast<uint8_t>(payloadSize);
    p[17] = static_cast<uint8_t>(payloadSize >> 8);
    p.resize(24 + 4 * keepEntries);
    return p;
}

class AudioResendAnswer : public AudioScript, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AudioResendAnswer, AnswersFromSlotsInRequestOrder) {
    const AnswerCase& c = GetParam();
    const Packet info = {0x11, 0x22, 0x33};
    for (uint32_t n = 0; n < c.framesSent; ++n) ASSERT_EQ(send(n, 40, info), 0);
    // Throws away the first transmissions, so that the later comparison sees only the answer.
    written();
    // Set after the frames have been sent, because sending itself needs the login.
    serv->m_bLogin.store(c.loggedIn ? 1 : 0);
    ASSERT_EQ(vls_script_set_write_result(script.sid, c.writeResult), 0);
    EXPECT_EQ(_doServAVCtrl(*serv, c.request.data(), c.request.size()), 0);
    std::vector<Packet> expected;
    for (uint32_t n : c.resent) {
        // An answer repeats the stored information and data under the original number; only the
        // opcode differs from the first transmission.
        expected.push_back(audioPacket(OPCODE_AV_AUDIO_RESEND, n, info, frameBytes(n, 40)));
    }
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(serv->m_stats.audioFramesResent.load(), c.resent.size());
    // Of the write results used in the table, -22 is the one that must mark the record as exiting.
    EXPECT_EQ(serv->exiting(), c.writeResult == -22);
    // A failed write ends the answer: no further write is tried.
    EXPECT_EQ(serv->m_stats.writeFailures.load(), c.writeResult < 0 ? 1u : 0u);
    EXPECT_EQ(serv->m_stats.droppedMalformed.load(), c.malformed ? 1u : 0u);
    // Answering keeps every frame where it was.
    EXPECT_EQ(__Audio_Count_Filled_Slots(*serv), static_cast<int>(std::min(c.framesSent, 256u)));
}

// After 258 frames, 256 and 257 have replaced 0 and 1, so a request for 1, 2 and 257 is answered
// with 2 and 257. Numbers that are not held are skipped without ending the answer. If the first
// write fails, the other two frames of the list are not tried, which leaves one counted failure.
INSTANTIATE_TEST_SUITE_P(
    All, AudioResendAnswer,
    ::testing::Values(
        AnswerCase{"SkipsNeverSent", 10, resendRequest({7, 300, 8}), true, 0, {7, 8}},
        AnswerCase{"ListOrderKept", 10, resendRequest({9, 2, 5}), true, 0, {9, 2, 5}},
        AnswerCase{"SkipsEvicted", 258, resendRequest({1, 2, 257}), true, 0, {2, 257}},
        AnswerCase{"RemainderIgnored", 10, cutRequest({3, 4, 5}, 10, 3), true, 0, {3, 4}},
        AnswerCase{
            "ListPastBytesReceivedDropped", 10, cutRequest({3, 4, 5}, 12, 2), true, 0, {}, true},
        AnswerCase{"EmptyList", 10, cutRequest({3}, 0, 1), true, 0, {}},
        AnswerCase{"NotLoggedIn", 10, resendRequest({1, 2}), false, 0, {}},
        AnswerCase{"WriteFailureEndsAnswer", 10, resendRequest({1, 2, 3}), true, -22, {}}),
    caseName);

}  // namespace
}  // namespace vidlane
