// The audio slot table on a record of its own: claim order and eviction, store,
// find, read-out, counting, the missing-number search and raising the highest
// number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "core/channel_table.hpp"

namespace vidlane {
namespace {

// Names each parameterised case after its `name`.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

// Fixture shared by the plain tests and, through inheritance, by the parameterised suites.
// GoogleTest builds a new fixture object for each test, so slots filled in one case can't leak
// into the next.
class AudioSlots : public ::testing::Test {
  protected:
    // After the reset the tests count on a table with no slot in use: the first claim has to
    // return 0, and stores made in sequence land in slots 0, 1, 2 and so on.
    void SetUp() override {
        rec = std::make_unique<AVInfo>();
        _resetAVInfo(*rec);
    }
    AVInfo& r() { return *rec; }

    // Claims and stores a frame of `size` bytes whose bytes are frmNo's low byte.
    int store(uint32_t frmNo, uint16_t size = 4) {
        // Uses the two-step write: the claim marks a slot for writing, then the fill below copies
        // the frame and marks it filled. Once the table is full, the claim evicts a filled slot,
        // so a store can replace an older frame.
        const int slot = __Audio_Get_Empty_Slot(r());
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can't be used in a
        // function that returns a value.
        EXPECT_GE(slot, 0);
        const std::vector<uint8_t> data(size, static_cast<uint8_t>(frmNo));
        EXPECT_EQ(__Audio_Fill_Slot_Data(r(), slot, data.data(), size, nullptr, 0, frmNo), 0);
        return slot;
    }
    uint8_t state(int i) {
        platform::MutexLock g(r().m_csAudio);
        return r().m_audioSlots[i].state;
    }
    uint32_t frmNoAt(int i) {
        platform::MutexLock g(r().m_csAudio);
        return r().m_audioSlots[i].frmNo;
    }
    // Forces a state directly, bypassing claim, find and read-out. The slot's frame number and
    // bytes stay as they were, which the tie and store tests rely on.
    void setState(int i, uint8_t s) {
        platform::MutexLock g(r().m_csAudio);
        r().m_audioSlots[i].state = s;
    }
    uint32_t maxFrmNo() { return audioMaxFrmNo(r()); }

    std::unique_ptr<AVInfo> rec;
};

TEST_F(AudioSlots, ClaimTakesLowestEmptySlot) {
    EXPECT_EQ(__Audio_Get_Empty_Slot(r()), 0);
    EXPECT_EQ(state(0), AUDIO_SLOT_FOR_WRITE);
    // Null buffers with zero sizes are accepted as an empty frame. The slot still counts as used,
    // so the stores of 1 and 2 go to slots 1 and 2.
    ASSERT_EQ(__Audio_Fill_Slot_Data(r(), 0, nullptr, 0, nullptr, 0, 0), 0);
    store(1);
    store(2);
    // Slot 3 stays claimed for writing from here on, so it is no longer a candidate for the last
    // claim.
    EXPECT_EQ(__Audio_Get_Empty_Slot(r()), 3);

    ASSERT_EQ(__Audio_Find_Slot(r(), 1), 1);
    uint8_t out[8];
    // The find above claimed slot 1 for reading, which the read-out requires. Remove mode then
    // empties it, and the next claim must prefer it to the empty slots from 4 upwards.
    ASSERT_EQ(__Audio_Retrive_Slot_Data(r(), 1, out, 8, nullptr, nullptr, AUDIO_READ_REMOVE), 4);
    EXPECT_EQ(__Audio_Get_Empty_Slot(r()), 1);
}

struct EvictCase {
    // Becomes part of the test name through caseName, so it must be unique within its suite and
    // made of letters and digits.
    const char* name;              // also what the case prints as
    std::vector<uint32_t> frames;  // slot i holds frames[i]
    uint32_t evicted;              // frame whose slot the claim must return
    friend void PrintTo(const EvictCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSlotsEvict : public AudioSlots, public ::testing::WithParamInterface<EvictCase> {};

// Returns n consecutive numbers starting at first. The generator has a fixed seed, so a shuffled
// order repeats from run to run with the same standard library.
std::vector<uint32_t> run(uint32_t first, uint32_t n, bool shuffle) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);  // wraps like the frame numbers do
    if (shuffle) std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

// Each case supplies exactly 256 frames, enough to fill the table, so that the next claim finds no
// empty slot and has to evict.
std::vector<EvictCase> evictCases() {
    std::vector<EvictCase> cases;
    cases.push_back({"TenTo265Shuffled", run(10, 256, true), 10});
    std::vector<uint32_t> wrap = run(5, 255, false);
    // 4294967280 is 16 before the wrap to 0, so it is older than 5 to 259 although it is the
    // largest unsigned value. Inserted at position 100, it must be evicted from slot 100; a plain
    // unsigned comparison would pick 5 in slot 0.
    wrap.insert(wrap.begin() + 100, 4294967280u);
    cases.push_back({"OlderAcrossWrap", wrap, 4294967280u});
    // The numbers run from 0x7FFFFF80 to 0x8000007F. Comparing them as signed values would wrongly
    // make 0x80000000 the oldest.
    cases.push_back({"SignedEdge", run(0x7FFFFF80u, 256, true), 0x7FFFFF80u});
    // The numbers run from 0xFFFFFF80 through 0 to 0x7F. Comparing them as unsigned values would
    // wrongly make 0 the oldest.
    cases.push_back({"UnsignedEdge", run(0xFFFFFF80u, 256, true), 0xFFFFFF80u});
    return cases;
}

TEST_P(AudioSlotsEvict, ClaimEvictsOldestFrame) {
    const EvictCase& c = GetParam();
    for (uint32_t f : c.frames) store(f);
    // The table starts empty and is filled in order, so a frame's position in the list is also its
    // slot index.
    const auto expected =
        static_cast<int>(std::find(c.frames.begin(), c.frames.end(), c.evicted) - c.frames.begin());
    const int slot = __Audio_Get_Empty_Slot(r());
    EXPECT_EQ(slot, expected);
    EXPECT_EQ(state(slot), AUDIO_SLOT_FOR_WRITE);
    EXPECT_EQ(frmNoAt(slot), c.evicted);  // untouched until the store
    // The claimed slot no longer counts as filled, which leaves 255 of the 256.
    EXPECT_EQ(__Audio_Count_Filled_Slots(r()), 255);
}

INSTANTIATE_TEST_SUITE_P(All, AudioSlotsEvict, ::testing::ValuesIn(evictCases()), caseName);

TEST_F(AudioSlots, TiesGoToLowerIndex) {
    // Slots 40 and 90 both hold frame 3, and each other slot i holds 1000 + i, so the two
    // duplicates tie for oldest.
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) store(i == 40 || i == 90 ? 3 : 1000 + i);
    EXPECT_EQ(__Audio_Find_Slot(r(), 3), 40);
    // The find claimed slot 40 for reading. It has to be filled again to compete with slot 90,
    // since claimed slots can't be evicted.
    setState(40, AUDIO_SLOT_FILLED);
    EXPECT_EQ(__Audio_Get_Empty_Slot(r()), 40);
}

TEST_F(AudioSlots, ClaimFailsWhenEverySlotIsClaimed) {
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
        store(static_cast<uint32_t>(i));
        // Changing the state right after each store keeps slot i paired with frame i: the next
        // store still takes the next empty slot. The alternation covers both kinds of claim.
        setState(i, i % 2 == 0 ? AUDIO_SLOT_FOR_WRITE : AUDIO_SLOT_FOR_READ);
    }
    // With no slot empty and none filled, there is nothing to hand out or evict. The loop below
    // checks that the failed claim left the states alone.
    EXPECT_EQ(__Audio_Get_Empty_Slot(r()), -1);
    for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
        EXPECT_EQ(state(i), i % 2 == 0 ? AUDIO_SLOT_FOR_WRITE : AUDIO_SLOT_FOR_READ);
    }
    EXPECT_EQ(__Audio_Count_Filled_Slots(r()), 0);
    EXPECT_EQ(__Audio_Find_Slot(r(), 1), -1);  // claimed slots never match
}

// One store attempt on slot 0, described by the state it starts in, the buffers passed and the
// expected result.
struct StoreCase {
    const char* name;
    uint8_t before;  // slot state before the store
    bool nullData;
    uint16_t dataSize;
    bool nullInfo;
    uint16_t infoSize;
    int result;
    friend void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSlotsStore : public AudioSlots, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(AudioSlotsStore, StoreChecksBuffersAndClaim) {
    const StoreCase& c = GetParam();
    // The old frame number 77 serves as a marker: a rejected store must leave it in place, while a
    // successful one replaces it with 500.
    store(77, 3);  // slot 0 holds 77
    setState(0, c.before);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t info[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const int res = __Audio_Fill_Slot_Data(r(), 0, c.nullData ? nullptr : data, c.dataSize,
                                           c.nullInfo ? nullptr : info, c.infoSize, 500);
    EXPECT_EQ(res, c.result);
    if (res == 0) {
        EXPECT_EQ(state(0), AUDIO_SLOT_FILLED);
        EXPECT_EQ(frmNoAt(0), 500u);
        // The read-out needs a slot claimed for reading, so the find has to come first. It also
        // changes the state, which is why the filled check stands above it.
        ASSERT_EQ(__Audio_Find_Slot(r(), 500), 0);
        uint8_t outData[8] = {};
        uint8_t outInfo[8] = {};
        int infoMax = 8;
        EXPECT_EQ(__Audio_Retrive_Slot_Data(r(), 0, outData, 8, outInfo, &infoMax, AUDIO_READ_KEEP),
                  c.dataSize);
        // The capacity goes in as 8 and comes back as the stored information size, for example 3
        // in the InfoAndData case.
        EXPECT_EQ(infoMax, c.infoSize);
        EXPECT_TRUE(std::equal(data, data + c.dataSize, outData));
        EXPECT_TRUE(std::equal(info, info + c.infoSize, outInfo));
    } else {
        EXPECT_EQ(state(0), c.before);
        EXPECT_EQ(frmNoAt(0), 77u);
    }
}

// A null buffer is valid only with size 0, and the slot must be claimed for writing. SlotFilled
// shows that a stored frame can't be overwritten without a new claim.
INSTANTIATE_TEST_SUITE_P(
    All, AudioSlotsStore,
    ::testing::Values(
        StoreCase{"InfoAndData", AUDIO_SLOT_FOR_WRITE, false, 5, false, 3, 0},
        StoreCase{"EmptyFrameNullBuffers", AUDIO_SLOT_FOR_WRITE, true, 0, true, 0, 0},
        StoreCase{"NullDataWithSize", AUDIO_SLOT_FOR_WRITE, true, 1, false, 0, AV_ER_INVALID_ARG},
        StoreCase{"NullInfoWithSize", AUDIO_SLOT_FOR_WRITE, false, 2, true, 1, AV_ER_INVALID_ARG},
        StoreCase{"SlotEmpty", AUDIO_SLOT_EMPTY, false, 2, false, 0, AV_ER_INVALID_ARG},
        StoreCase{"SlotFilled", AUDIO_SLOT_FILLED, false, 2, false, 0, AV_ER_INVALID_ARG}),
    caseName);

struct ReadCase {
    const char* name;
    // The marker is -2 because -1 is itself tested as an invalid index.
    int slotIdx;   // -2: the slot the find claimed
    bool claimed;  // find the frame first
    int dataMax;
    bool nullInfo;
    int infoMax;
    int mode;
    int result;
    int infoMaxAfter;  // the in-out capacity afterwards
    int infoCopied;    // information bytes written to the caller
    uint8_t stateAfter;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSlotsRead : public AudioSlots, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AudioSlotsRead, ReadOutCopiesWithinCapacities) {
    const ReadCase& c = GetParam();
    std::vector<uint8_t> data(100);
    std::vector<uint8_t> info(16);
    std::iota(data.begin(), data.end(), 0);
    std::iota(info.begin(), info.end(), 200);
    const int slot = __Audio_Get_Empty_Slot(r());
    ASSERT_EQ(__Audio_Fill_Slot_Data(r(), slot, data.data(), 100, info.data(), 16, 9), 0);
    if (c.claimed) {
        ASSERT_EQ(__Audio_Find_Slot(r(), 9), slot);
    }

    // Data bytes run from 0 to 99 and information bytes from 200 to 215, so the filler 0xEE (238)
    // can't be mistaken for copied content.
    std::vector<uint8_t> outData(128, 0xEE);
    std::vector<uint8_t> outInfo(32, 0xEE);
    int infoMax = c.infoMax;
    const int idx = c.slotIdx == -2 ? slot : c.slotIdx;
    EXPECT_EQ(__Audio_Retrive_Slot_Data(r(), idx, outData.data(), c.dataMax,
                                        c.nullInfo ? nullptr : outInfo.data(), &infoMax, c.mode),
              c.result);
    EXPECT_EQ(infoMax, c.infoMaxAfter);
    EXPECT_EQ(state(slot), c.stateAfter);
    const bool copied = c.result >= 0;
    // On failure the output still holds the filler, so the comparison must come out false. One
    // line thus checks both the full copy and the absence of one.
    EXPECT_EQ(std::equal(data.begin(), data.end(), outData.begin()), copied);
    EXPECT_EQ(outData[100], 0xEE);
    EXPECT_TRUE(std::equal(info.begin(), info.begin() + c.infoCopied, outInfo.begin()));
    // The first byte after the copied information must still be filler. The largest copy is 16
    // bytes, so the index stays inside the 32-byte buffer.
    EXPECT_EQ(outInfo[static_cast<size_t>(c.infoCopied)], 0xEE);
}

// Information is cut to the caller's capacity, but frame data is not: 99 bytes of room for 100 is
// an error. Failed reads leave the in-out capacity and the slot state unchanged, so after
// DataOneShort the slot is still claimed for reading.
INSTANTIATE_TEST_SUITE_P(
    All, AudioSlotsRead,
    ::testing::Values(ReadCase{"Remove", -2, true, 100, false, 16, AUDIO_READ_REMOVE, 100, 16, 16,
                               AUDIO_SLOT_EMPTY},
                      ReadCase{"Keep", -2, true, 128, false, 16, AUDIO_READ_KEEP, 100, 16, 16,
                               AUDIO_SLOT_FILLED},
                      ReadCase{"InfoCutToFour", -2, true, 100, false, 4, AUDIO_READ_REMOVE, 100, 4,
                               4, AUDIO_SLOT_EMPTY},
                      ReadCase{"InfoCapacityShrinksToSize", -2, true, 100, false, 32,
                               AUDIO_READ_REMOVE, 100, 16, 16, AUDIO_SLOT_EMPTY},
                      ReadCase{"NoInfoWanted", -2, true, 100, true, 0, AUDIO_READ_REMOVE, 100, 0, 0,
                               AUDIO_SLOT_EMPTY},
                      ReadCase{"DataOneShort", -2, true, 99, false, 16, AUDIO_READ_REMOVE,
                               AV_ER_BUFPARA_MAXSIZE_INSUFF, 16, 0, AUDIO_SLOT_FOR_READ},
                      ReadCase{"NullInfoWithCapacity", -2, true, 100, true, 16, AUDIO_READ_REMOVE,
                               AV_ER_INVALID_ARG, 16, 0, AUDIO_SLOT_FOR_READ},
                      ReadCase{"NotClaimed", -2, false, 100, false, 16, AUDIO_READ_REMOVE,
                               AV_ER_INVALID_ARG, 16, 0, AUDIO_SLOT_FILLED},
                      ReadCase{"NegativeIndex", -1, true, 100, false, 16, AUDIO_READ_REMOVE,
                               AV_ER_INVALID_ARG, 16, 0, AUDIO_SLOT_FOR_READ},
                      ReadCase{"IndexPastTable", 256, true, 100, false, 16, AUDIO_READ_REMOVE,
                               AV_ER_INVALID_ARG, 16, 0, AUDIO_SLOT_FOR_READ}),
    caseName);

// Holds one slot claimed for writing and one for reading across a clear. Both claims lapse, so
// finishing either operation with the old index is refused.
TEST_F(AudioSlots, ClearResetsClaimedSlotsAndLaterStoreOrReadFails) {
    const int w = __Audio_Get_Empty_Slot(r());
    store(5);
    const int rd = __Audio_Find_Slot(r(), 5);
    ASSERT_GE(rd, 0);
    __Audio_Clear_Slots(r());
    const uint8_t byte = 1;
    EXPECT_EQ(__Audio_Fill_Slot_Data(r(), w, &byte, 1, nullptr, 0, 6), AV_ER_INVALID_ARG);
    uint8_t out[8];
    EXPECT_EQ(__Audio_Retrive_Slot_Data(r(), rd, out, 8, nullptr, nullptr, AUDIO_READ_REMOVE),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(state(w), AUDIO_SLOT_EMPTY);
    EXPECT_EQ(state(rd), AUDIO_SLOT_EMPTY);
}

struct MissingCase {
    const char* name;
    uint32_t first;
    // Exclusive: the range 100 to 105 covers 100 through 104.
    uint32_t end;
    std::vector<uint32_t> filled;
    std::vector<uint32_t> claimed;  // stored, then claimed for reading
    std::vector<uint32_t> expected;
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSlotsMissing : public AudioSlots, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(AudioSlotsMissing, ListsNumbersNotFilled) {
    const MissingCase& c = GetParam();
    for (uint32_t f : c.filled) store(f);
    for (uint32_t f : c.claimed) {
        store(f);
        // Finding the frame claims its slot for reading, so its number should be reported as
        // missing although the frame is still in the table.
        ASSERT_GE(__Audio_Find_Slot(r(), f), 0);
    }
    // Room for 255 numbers, the widest range the cases expect to be listed.
    std::vector<uint32_t> out(255, 0xDEADBEEF);
    const int n = __Audio_Find_Missing_FrmNo(r(), c.first, c.end, out.data());
    // A zero or negative return becomes an empty list, so a range that is refused and one with
    // nothing missing compare alike.
    out.resize(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(out, c.expected);
}

// RangeOf255 is listed in full, while RangeOf256 yields nothing. Frame 276 is 20 + 256, so it
// would hide the missing 20 if numbers were matched by their low byte. A range whose end lies
// below its first number yields nothing and is not read as crossing the wrap.
INSTANTIATE_TEST_SUITE_P(
    All, AudioSlotsMissing,
    ::testing::Values(MissingCase{"Gaps", 100, 105, {101, 103}, {}, {100, 102, 104}},
                      MissingCase{
                          "ClaimedCountsAsMissing", 100, 105, {101, 103}, {102}, {100, 102, 104}},
                      MissingCase{"EndBeforeFirst", 10, 5, {}, {}, {}},
                      MissingCase{"EmptyRange", 7, 7, {}, {}, {}},
                      MissingCase{"RangeOf256", 0, 256, {}, {}, {}},
                      MissingCase{"RangeOf255", 0, 255, {}, {}, run(0, 255, false)},
                      MissingCase{"FramesOutsideIgnored", 20, 23, {19, 21, 23, 276}, {}, {20, 22}},
                      MissingCase{"BelowWrap",
                                  0xFFFFFFF0u,
                                  0xFFFFFFFFu,
                                  {0xFFFFFFF1u},
                                  {},
                                  {0xFFFFFFF0u, 0xFFFFFFF2u, 0xFFFFFFF3u, 0xFFFFFFF4u, 0xFFFFFFF5u,
                                   0xFFFFFFF6u, 0xFFFFFFF7u, 0xFFFFFFF8u, 0xFFFFFFF9u, 0xFFFFFFFAu,
                                   0xFFFFFFFBu, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu}}),
    caseName);

struct RaiseCase {
    const char* name;
    uint32_t start;
    uint32_t raiseWith;
    uint32_t after;
    friend void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }
};

class AudioSlotsRaise : public AudioSlots, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(AudioSlotsRaise, RaisesOnlyToNewer) {
    const RaiseCase& c = GetParam();
    {
        // The inner scope ends the guard before the update below is called.
        platform::MutexLock g(r().m_csAudio);
        r().m_nAudioMaxFrmNo = c.start;
    }
    __Audio_Update_Max_FrmNo(r(), c.raiseWith);
    EXPECT_EQ(maxFrmNo(), c.after);
}

// Newer means ahead by 1 to 0x7FFFFFFF, counted modulo 2^32. From 4294967280 to 3 is 19 steps
// forward, so the maximum moves; 4294967264 lies 16 behind, so it stays. A distance of exactly
// 0x80000000 doesn't count as newer.
INSTANTIATE_TEST_SUITE_P(
    All, AudioSlotsRaise,
    ::testing::Values(RaiseCase{"AcrossWrap", 4294967280u, 3, 3},
                      RaiseCase{"OlderStays", 4294967280u, 4294967264u, 4294967280u},
                      RaiseCase{"Equal", 50, 50, 50}, RaiseCase{"Newer", 50, 51, 51},
                      RaiseCase{"JustBelowHalf", 0, 0x7FFFFFFFu, 0x7FFFFFFFu},
                      RaiseCase{"ExactlyHalfStays", 0, 0x80000000u, 0},
                      RaiseCase{"SignedEdge", 0x7FFFFFFFu, 0x80000000u, 0x80000000u}),
    caseName);

}  // namespace
}  // namespace vidlane
