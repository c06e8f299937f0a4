/*
 * Checks the calls that concern the library as a whole: making and tearing down the record table,
 * the buffer limits, flagging and stopping channels, and the table of result codes. The table is
 * shared by the process, so a test that makes one also takes it down, by avDeInitialize or through
 * LibraryGuard, and others begin by expecting none. The limits outlive the table, so tests that
 * change them set them back. Where a channel is needed, the tests claim a record directly and no
 * receive thread runs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "support/test_support.hpp"
#include "vidlane/session.h"
#include "vidlane/vidlane.h"

namespace vidlane {
namespace {

using test::LibraryGuard;

// Every record of the table is there, free and pending; one past the end is not.
void expectFreshTable(int count) {
    EXPECT_EQ(tableCount(), count);
    for (int i = 0; i < count; ++i) {
        AVInfoPtr r = ensureRecordAt(i);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_TRUE(r->isFree()) << i;
        EXPECT_EQ(r->m_retResult.load(), -1) << i;
        EXPECT_EQ(r->m_nDelay.load(), 0) << i;
    }
    // Both neighbours of the valid range 0 to count - 1 must give null.
    EXPECT_EQ(ensureRecordAt(count), nullptr);
    EXPECT_EQ(ensureRecordAt(-1), nullptr);
}

struct InitCase {
    int asked;
    int made;
};
class CoreLibraryInit : public ::testing::TestWithParam<InitCase> {};

// avInitialize returns the number of records it made, so 0, -5 and INT_MIN all answer 1. The table
// is then checked against that number and not against the one asked for.
TEST_P(CoreLibraryInit, CountBelowOneMakesOneRecord) {
    EXPECT_EQ(avInitialize(GetParam().asked), GetParam().made);
    expectFreshTable(GetParam().made);
    EXPECT_EQ(avDeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, CoreLibraryInit,
                         ::testing::Values(InitCase{0, 1}, InitCase{-5, 1}, InitCase{INT_MIN, 1},
                                           InitCase{1, 1}, InitCase{3, 3}, InitCase{256, 256}));

// While a table exists, later calls answer its size whatever they ask for, even 0, and build
// nothing.
TEST(CoreLibrary, SecondInitializeKeepsTheFirstTable) {
    ASSERT_EQ(avInitialize(4), 4);
    AVInfoPtr first = ensureRecordAt(0);
    EXPECT_EQ(avInitialize(16), 4);
    EXPECT_EQ(avInitialize(0), 4);
    expectFreshTable(4);
    // The same pointer as before shows that the record was kept, not replaced by an equally fresh
    // one.
    EXPECT_EQ(ensureRecordAt(0), first);
    // One teardown follows three initialise calls, and the next test begins by expecting that no
    // table is left.
    EXPECT_EQ(avDeInitialize(), 0);
}

TEST(CoreLibrary, DeInitializeOnlyOncePerInitialize) {
    // With no table to take down the call reports an error, both here at the start and again after
    // a teardown.
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED);
    ASSERT_EQ(avInitialize(4), 4);
    EXPECT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ensureRecordAt(0), nullptr);
    EXPECT_FALSE(tableInitialized());

    ASSERT_EQ(avInitialize(8), 8);  // a new table of the new size
    expectFreshTable(8);
    EXPECT_EQ(avDeInitialize(), 0);
}

TEST(CoreLibrary, ApiVersionNeedsNoInitialisation) {
    // The same number in two notations: 0x01030100 is 16777216 + 196608 + 256 = 16974080. It is
    // read once without a table and once with one.
    EXPECT_EQ(avGetAVApiVer(), 16974080);
    LibraryGuard lib(2);
    EXPECT_EQ(avGetAVApiVer(), 0x01030100);
}

// The start calls check the session id first, then the initialisation.
TEST(CoreLibrary, StartCallsBeforeAndAfterTheTable) {
    // Makes the three start calls with one session id and returns their results in call order, so
    // a single comparison covers them all.
    auto starts = [](int sid) {
        uint32_t tag = 0;
        return std::vector<int>{avServStart(sid, "a", "b", 1, 0, 0),
                                avServStart2(sid, nullptr, 1, 0, 0),
                                avClientStart(sid, "a", "b", 1, &tag, 0)};
    };
    const std::vector<int> notInit(3, AV_ER_NOT_INITIALIZED);
    const std::vector<int> invalid(3, AV_ER_INVALID_ARG);
    // Session 0 gets past the id check and fails on the missing table, while -1 is refused even
    // though there is no table either. That shows which check comes first.
    EXPECT_EQ(starts(0), notInit);
    EXPECT_EQ(starts(-1), invalid);
    ASSERT_EQ(avInitialize(4), 4);
    EXPECT_EQ(starts(-1), invalid);
    ASSERT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(starts(5), notInit);
}

TEST(CoreLibrary, StartCallsWithEveryRecordInUse) {
    LibraryGuard lib(2);
    std::vector<AVInfoPtr> held(2);
    // A client and a server record together fill the table of two: both sides draw on the same
    // records, so neither kind of start finds room.
    ASSERT_EQ(claimRecord(1, 0, true, &held[0]), 0);
    ASSERT_EQ(claimRecord(2, 0, false, &held[1]), 1);
    uint32_t tag = 0;
    EXPECT_EQ(avServStart(3, nullptr, nullptr, 1, 0, 0), AV_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(avServStart2(3, nullptr, 1, 0, 0), AV_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(avClientStart(3, nullptr, nullptr, 1, &tag, 0), AV_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(usedRecordAt(0), held[0]);  // no record changed
    EXPECT_EQ(usedRecordAt(1), held[1]);
    // These records were claimed by hand, so the test gives them back itself before the guard
    // takes the table down.
    for (int i = 0; i < 2; ++i) _releaseAVInfo(i, held[i]);
}

// Channels left open are closed by the teardown instead of being left to run on
// without a table.
TEST(CoreLibrary, DeInitializeClosesChannelsStillOpen) {
    test::SleepRecorder sleeps(true);
    ASSERT_EQ(avInitialize(2), 2);
    AVInfoPtr client, server;
    ASSERT_EQ(claimRecord(1, 0, false, &client), 0);
    ASSERT_EQ(claimRecord(2, 0, true, &server), 1);
    // No receive threads run here to set these flags, and the teardown waits for them. They are
    // set beforehand so that the wait can end.
    client->m_bSureExitThread.store(1);
    server->m_bSureExitThread.store(1);
    EXPECT_EQ(avDeInitialize(), 0);
    // The test's own pointers keep both records alive after the table is gone, so their final
    // state can still be read.
    EXPECT_TRUE(client->exiting());
    EXPECT_TRUE(server->exiting());
    EXPECT_TRUE(client->isFree());
    EXPECT_TRUE(server->isFree());
    EXPECT_EQ(sleeps.count(platform::SleepSite::StopWait), 1);  // one poll, shared
}

struct LimitCase {
    int kilobytes;
    int bytes;
};
class CoreLibraryLimit : public ::testing::TestWithParam<LimitCase> {
  protected:
    // The limits belong to the process, so each case puts back the values that the test of the
    // defaults below expects: 2048 KB for the server and 1024 KB for the client.
    void TearDown() override {
        avServSetMaxBufSize(2048);
        avClientSetMaxBufSize(1024);
    }
};

// The product is kept as 32 unsigned bits and returned as a signed number. For -1 that is
// 0xFFFFFC00: stored as 4294966272, returned as -1024. Comparing through a cast to uint32_t checks
// that both views hold the same bits.
TEST_P(CoreLibraryLimit, KilobytesShiftedWithin32Bits) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(avServSetMaxBufSize(c.kilobytes), c.bytes);
    EXPECT_EQ(lib().servMaxBuf.load(), static_cast<uint32_t>(c.bytes));
    EXPECT_EQ(avClientSetMaxBufSize(c.kilobytes), c.bytes);
    EXPECT_EQ(lib().clientMaxBuf.load(), static_cast<uint32_t>(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CoreLibraryLimit,
    ::testing::Values(LimitCase{512, 524288}, LimitCase{1, 1024}, LimitCase{0, 0},
                      LimitCase{4194304, 0},           // 2^32 wraps to 0
                      LimitCase{4194305, 1024},        // and on from there
                      LimitCase{2097151, 0x7FFFFC00},  // largest positive result
                      LimitCase{2097152, INT_MIN},     // 2^31: stored unsigned, read back as int
                      LimitCase{-1, -1024}));

TEST(CoreLibrary, LimitsAndServerFlagSurviveInitAndTeardown) {
    // These are the defaults, 2048 and 1024 KB, in bytes. They hold here only if earlier tests
    // have put the limits back.
    EXPECT_EQ(lib().servMaxBuf.load(), 2097152u);
    EXPECT_EQ(lib().clientMaxBuf.load(), 1048576u);
    avServSetMaxBufSize(8);
    avClientSetMaxBufSize(16);
    // Earlier tests may have left this flag either way, so the test records it and checks that it
    // does not change.
    const uint8_t started = lib().serverStarted.load();
    ASSERT_EQ(avInitialize(2), 2);
    ASSERT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(lib().servMaxBuf.load(), 8u * 1024);
    EXPECT_EQ(lib().clientMaxBuf.load(), 16u * 1024);
    EXPECT_EQ(lib().serverStarted.load(), started);
    avServSetMaxBufSize(2048);
    avClientSetMaxBufSize(1024);
}

// avServExit / avClientExit: the first record bound to (SID, channel) is flagged,
// whatever its side; nothing else is.
class CoreLibraryExit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(avInitialize(4), 4);
        // index: 0 = (7, ch 1), 1 = (7, ch 2), 2 = (7, ch 1) again, 3 free
        const int sids[] = {7, 7, 7};
        const uint8_t chans[] = {1, 2, 1};
        for (int i = 0; i < 3; ++i) {
            // The claims fill the table from index 0 upwards, so the i-th claim gets record i.
            // Record 1 is the server's and the other two are clients'.
            ASSERT_EQ(claimRecord(sids[i], chans[i], i == 1, &held_[i]), i);
        }
    }
    // The records are released before the table goes, so the teardown finds no channel still open
    // and has nothing to wait for.
    void TearDown() override {
        for (int i = 0; i < 3; ++i) _releaseAVInfo(i, held_[i]);
        EXPECT_EQ(avDeInitialize(), 0);
    }
    // servExit and clientExit flags of records 0..3.
    std::vector<int> flags(bool server) const {
        std::vector<int> out;
        for (int i = 0; i < 4; ++i) {
            // Record 3 is free and is read as well, so a flag set on an unbound record would show.
            const AVInfoPtr r = ensureRecordAt(i);
            out.push_back((server ? r->m_bServExit : r->m_bClientExit).load());
        }
        return out;
    }
    AVInfoPtr held_[3];
};

TEST_F(CoreLibraryExit, OnlyTheLowestMatchingRecordIsFlagged) {
    // Records 0 and 2 both match session 7, channel 1; the search stops at record 0. It is a
    // client record, yet the server call flags it.
    avServExit(7, 1);
    EXPECT_EQ(flags(true), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(flags(false), (std::vector<int>{0, 0, 0, 0}));
    avClientExit(7, 2);  // a server record: the side is not examined
    EXPECT_EQ(flags(false), (std::vector<int>{0, 1, 0, 0}));
    // The two flags are separate: the client call leaves the one set by avServExit as it was.
    EXPECT_EQ(flags(true), (std::vector<int>{1, 0, 0, 0}));
}

TEST_F(CoreLibraryExit, NoMatchChangesNothing) {
    avServExit(7, 3);  // right session, wrong channel
    avServExit(8, 1);  // wrong session
    // The number must match with its sign: -7 does not find session 7.
    avClientExit(-7, 1);
    avClientExit(7, 0);
    EXPECT_EQ(flags(true), (std::vector<int>(4, 0)));
    EXPECT_EQ(flags(false), (std::vector<int>(4, 0)));
}

TEST(CoreLibrary, ExitCallsWithoutATableDoNothing) {
    avServExit(0, 0);
    avClientExit(0, 0);
    avServExit(-1, 255);
    avClientExit(-1, 255);
    // Nothing carried over into a table made afterwards.
    LibraryGuard lib(1);
    // The calls above named session 0, channel 0 and session -1, channel 255. A new record must
    // show no trace of them.
    EXPECT_EQ(ensureRecordAt(0)->m_bServExit.load(), 0);
    EXPECT_EQ(ensureRecordAt(0)->m_bClientExit.load(), 0);
}

TEST(CoreLibrary, StopCallsWithInvalidIndexesDoNothing) {
    avServStop(0);  // no table
    avClientStop(0);
    LibraryGuard lib(2);
    for (int index : {-1, 2, INT_MAX, INT_MIN, 0, 1}) {  // out of range, or free
        avServStop(index);
        avClientStop(index);
    }
    // The stop calls on the free records 0 and 1 must leave them as initialisation made them.
    expectFreshTable(2);
}

// Every result a call of the library returns, the transport's it hands on
// included: its value, its name, and a message of its own.
TEST(CoreLibrary, EveryResultHasItsValueNameAndMessage) {
    // The values are written out as numbers, so renumbering a result in the library's table fails
    // here even if the code that uses its name still builds.
    const struct {
        int value;
        const char* name;
    } results[] = {
        {-20000, "AV_ER_INVALID_ARG"},
        {-20001, "AV_ER_BUFPARA_MAXSIZE_INSUFF"},
        {-20002, "AV_ER_NO_FREE_CHANNEL"},
        {-20003, "AV_ER_MEM_INSUFF"},
        {-20004, "AV_ER_THREAD_CREATE_FAILED"},
        {-20005, "AV_ER_EXCEED_MAX_ALARM"},
        {-20006, "AV_ER_EXCEED_MAX_SIZE"},
        {-20007, "AV_ER_NO_LOGIN_RESPONSE"},
        {-20008, "AV_ER_NOT_LOGGED_IN"},
        {-20009, "AV_ER_LOGIN_REJECTED"},
        {-20010, "AV_ER_SESSION_INVALID"},
        {-20011, "AV_ER_WAIT_TIMEOUT"},
        {-20012, "AV_ER_NO_DATA_YET"},
        {-20013, "AV_ER_INCOMPLETE_FRAME"},
        {-20014, "AV_ER_FRAME_LOST"},
        {-20015, "AV_ER_SESSION_CLOSE_BY_REMOTE"},
        {-20016, "AV_ER_REMOTE_TIMEOUT"},
        {-20017, "AV_ER_SERVER_ABORTED"},
        {-20018, "AV_ER_CLIENT_ABORTED"},
        {-20019, "AV_ER_NOT_INITIALIZED"},
        {-20020, "AV_ER_NO_SERVER_STARTED"},
        {-20021, "AV_ER_IOCTRL_BUSY"},
        {-20022, "AV_ER_IOCTRL_ABORTED"},
        // avSendAudioData hands a failed write's result on; -13 is the read time-out.
        {NEBU_ER_TIMEOUT, "NEBU_ER_TIMEOUT"},
        {NEBU_ER_INVALID_SID, "NEBU_ER_INVALID_SID"},
        {NEBU_ER_CLOSED_BY_REMOTE, "NEBU_ER_CLOSED_BY_REMOTE"},
        {NEBU_ER_REMOTE_TIMEOUT, "NEBU_ER_REMOTE_TIMEOUT"},
    };
    std::set<std::string> messages;
    for (const auto& r : results) {
        EXPECT_STREQ(vidlane_result_name(r.value), r.name) << r.value;
        const std::string message = vidlane_strerror(r.value);
        // This is the text for values the library does not know, so a row without a message would
        // fall through to it.
        EXPECT_NE(message, "unknown result") << r.name;
        EXPECT_FALSE(message.empty()) << r.name;
        // insert reports false in second when the same text is already in the set, that is, when
        // two results share a message.
        EXPECT_TRUE(messages.insert(message).second) << r.name << ": a message of its own";
    }
    int rows = 0;
// Each row of the table expands to one increment, which makes rows the length of the table. A
// result added there without a line in results makes the two counts differ.
#define VIDLANE_TEST_COUNT_(name, value, text) ++rows;
    VIDLANE_RESULT_TABLE(VIDLANE_TEST_COUNT_, VIDLANE_TEST_COUNT_)
#undef VIDLANE_TEST_COUNT_
    EXPECT_EQ(rows, static_cast<int>(std::size(results))) << "a row of the table is not pinned";
    // The transport's rows are the values session.h gives them.
#define VIDLANE_TEST_SAME_(name, value, text) static_assert((name) == (value));
    // Checked when compiling: each name must equal the value that its row gives.
    VIDLANE_RESULT_TABLE(VIDLANE_TEST_SAME_, VIDLANE_TEST_SAME_)
#undef VIDLANE_TEST_SAME_
    static_assert(AV_ER_INVALID_ARG == -20000 && AV_ER_IOCTRL_ABORTED == -20022);
    EXPECT_STREQ(vidlane_strerror(0), "success");
    EXPECT_STREQ(vidlane_result_name(0), "");
    // Three results of the library and the three transport results that end a session. The rest
    // must answer 0, including NEBU_ER_TIMEOUT, after which a channel can go on.
    const std::set<int> ending = {AV_ER_SESSION_CLOSE_BY_REMOTE, AV_ER_REMOTE_TIMEOUT,
                                  AV_ER_SESSION_INVALID,         NEBU_ER_CLOSED_BY_REMOTE,
                                  NEBU_ER_REMOTE_TIMEOUT,        NEBU_ER_INVALID_SID};
    for (const auto& r : results) {
        EXPECT_EQ(vidlane_ends_channel(r.value), ending.count(r.value) != 0 ? 1 : 0) << r.name;
    }
    // Values next to known ones, such as -20023 just past the last library result, along with a
    // positive number and the lowest int. A lookup that accepts a range or uses the value as an
    // offset would fail on these.
    for (int other : {-1, -12, -15, -20023, 1, INT_MIN}) {
        EXPECT_EQ(vidlane_ends_channel(other), 0) << other;
        EXPECT_STREQ(vidlane_strerror(other), "unknown result") << other;
        EXPECT_STREQ(vidlane_result_name(other), "") << other;
    }
}

}  // namespace
}  // namespace vidlane
