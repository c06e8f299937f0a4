/*
 * Exercises the table of channel records: how a record is claimed, reset, flagged as stopped,
 * waited for and released. A claim yields an index together with a shared pointer, and a release
 * takes both, because the index is reused while a late thread may still hold the old record. The
 * claim and release tests need the library up, which LibraryGuard does for a scope; the tests of
 * reset, stop codes, waiting and audio slots build an AVInfo directly and need no table. Where the
 * stop wait is measured, a recorder or an observer counts its polls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "support/test_support.hpp"

namespace vidlane {
namespace {

using platform::SleepSite;
using test::LibraryGuard;
using test::SleepRecorder;

// A table of n records; whatever a test still holds is released before the
// library is torn down, so teardown never waits for threads that do not exist.
class CoreChannelTable : public ::testing::Test {
protected:
    // Index and record travel together since a release needs both: the index alone may already
    // name a newer channel.
    struct Claim {
        int index;
        AVInfoPtr r;
    };
    Claim claim(int sid, uint8_t ch = 0, bool server = false) {
        Claim c{-1, nullptr};
        c.index = claimRecord(sid, ch, server, &c.r);
        // A refused claim has a negative index and no record, so it is not remembered for
        // TearDown.
        if (c.index >= 0) held_.push_back(c);
        return c;
    }
    void release(const Claim& c) {
        _releaseAVInfo(c.index, c.r);
        // Matched by record, not by index, because a later claim may hold the same index.
        std::erase_if(held_, [&](const Claim& h) { return h.r == c.r; });
    }
    // Runs before the members are destroyed, so lib_ still has its table while the records go
    // back.
    void TearDown() override {
        for (const Claim& c : held_) _releaseAVInfo(c.index, c.r);
        held_.clear();
    }

    // Three records make 0 to 2 the valid indexes and 3 the first one past the end.
    LibraryGuard lib_{3};
    std::vector<Claim> held_;
};

TEST_F(CoreChannelTable, ClaimsTheLowestFreeRecordAndReusesAReleasedIndex) {
    EXPECT_EQ(claim(10).index, 0);
    const Claim second = claim(11);
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(claim(12).index, 2);

    // The table is full now: the fourth claim gets an error code and no record, and the search for
    // a free index gives -1.
    AVInfoPtr none;
    EXPECT_EQ(claimRecord(13, 0, true, &none), AV_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(_allocFreeAVIndex(), -1);

    release(second);
    EXPECT_EQ(second.r->m_nSID.load(), -1);  // the holder sees its record closed
    // ensureRecordAt answers for any index inside the table, claimed or free; usedRecordAt answers
    // only for a claimed one.
    AVInfoPtr slot = ensureRecordAt(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, second.r);  // a fresh record, not the one a late thread holds
    EXPECT_TRUE(slot->isFree());
    EXPECT_EQ(usedRecordAt(1), nullptr);
    // Asking for a free index reserves nothing, so the claim below still gets 1.
    EXPECT_EQ(_allocFreeAVIndex(), 1);

    const Claim again = claim(14);
    EXPECT_EQ(again.index, 1);
    EXPECT_EQ(usedRecordAt(1), again.r);
}

TEST_F(CoreChannelTable, IndexesOutsideTheTableNameNoRecord) {
    // The smallest int is written as a subtraction because the literal 2147483648 does not fit an
    // int before the minus sign applies.
    for (int index : {-1, 3, 4, -2147483647 - 1, 2147483647}) {
        EXPECT_EQ(ensureRecordAt(index), nullptr) << index;
        EXPECT_EQ(usedRecordAt(index), nullptr) << index;
    }
    ASSERT_NE(ensureRecordAt(2), nullptr);
    EXPECT_EQ(usedRecordAt(2), nullptr);  // valid but free
}

TEST_F(CoreChannelTable, ClaimedRecordIsResetAndBound) {
    // Session 77, channel 9 and the server side all differ from what a reset leaves or from the
    // helper's defaults, so a value that was not bound would show.
    const Claim c = claim(77, 9, true);
    ASSERT_EQ(c.index, 0);
    const AVInfo& r = *c.r;
    EXPECT_EQ(r.m_nSID.load(), 77);
    EXPECT_EQ(r.m_nChannel.load(), 9);
    EXPECT_EQ(r.m_bServer.load(), 1);
    EXPECT_EQ(r.m_nAVIndex.load(), 0);
    EXPECT_EQ(r.m_retResult.load(), -1);
    // The list holds addresses, so the loop reads the record's own flags.
    for (const AVInfo::Flag* f :
         {&r.m_bLogin, &r.m_bInvalidSID, &r.m_bExit, &r.m_bRemoteTimeout, &r.m_bSureExitThread,
          &r.m_bSendThreadExited, &r.m_bServExit, &r.m_bClientExit, &r.m_bIOCtrlSending,
          &r.m_bIOCtrlSendExit}) {
        EXPECT_EQ(f->load(), 0);
    }
    EXPECT_EQ(r.m_nServTag.load(), 0u);
    EXPECT_EQ(r.m_nDelay.load(), 0);
    EXPECT_EQ(r.m_nDelayInterval.load(), 0);
    EXPECT_EQ(r.m_nRecvThreadId.load(), 0u);
    EXPECT_EQ(r.m_nSendThreadId.load(), 0u);
    EXPECT_EQ(r.m_nVideoFrmNo.load(), 0u);
    EXPECT_EQ(r.m_nIOCtrlFrmNo.load(), 0u);
    EXPECT_EQ(r.m_nVideoReadFrmNo2.load(), 0u);
    EXPECT_EQ(r.m_nAudioSendFrmNo.load(), 0u);
    EXPECT_EQ(r.m_nAudioReadFrmNo.load(), 0u);
    EXPECT_EQ(r.m_pAccount, nullptr);
    EXPECT_EQ(r.m_pPassword, nullptr);
    EXPECT_EQ(r.m_pfnAuth, nullptr);
    // The local reference keeps this queue alive while it is examined, even if the record were
    // given another one.
    auto q = r.m_pFrameQueue.get();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(PacketQueue_Count(q.get()), 0);
    ASSERT_NE(r.m_pIOCtrlQueue, nullptr);
    EXPECT_EQ(PacketQueue_Count(r.m_pIOCtrlQueue.get()), 0);
}

// Without a table a claim reports the missing initialisation, not a full table, while the index
// search gives the same -1 for both.
TEST(CoreChannelTableUninitialised, ClaimIsRefused) {
    AVInfoPtr r;
    EXPECT_EQ(claimRecord(1, 0, false, &r), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ensureRecordAt(0), nullptr);
    EXPECT_EQ(_allocFreeAVIndex(), -1);
}

// Both channels use index 0, so only the record pointer tells them apart. The second release
// brings session 20's record, finds session 21's in its place and must change nothing.
TEST_F(CoreChannelTable, ReleaseWithAStaleRecordLeavesTheNewChannelAlone) {
    const Claim old = claim(20);
    release(old);
    const Claim fresh = claim(21);
    ASSERT_EQ(fresh.index, old.index);
    _releaseAVInfo(old.index, old.r);  // a second stop of the old channel
    EXPECT_EQ(usedRecordAt(fresh.index), fresh.r);
    EXPECT_EQ(fresh.r->m_nSID.load(), 21);
}

TEST_F(CoreChannelTable, LateHolderKeepsItsOldRecordAndQueues) {
    const Claim c = claim(30);
    // Taken before the release, as a thread in the middle of a push would have done.
    auto q = c.r->m_pFrameQueue.get();
    NodePtr n = PacketNode_New("abc", 3);
    PacketQueue_Push(q.get(), n);
    release(c);
    // What a thread that outlived the stop wait still does: all on its own record.
    c.r->setExit();
    bump(c.r->m_stats.droppedOther);
    // The release may let go of the queue but must not empty it: the three bytes of "abc" are
    // still there for whoever holds a reference.
    EXPECT_EQ(PacketQueue_Pop(q.get())->length, 3u);
    EXPECT_EQ(_checkAVClientStoped(*c.r), AV_ER_SESSION_CLOSE_BY_REMOTE);
    // The index now leads to a different record, so the exit flag set on the old one must not
    // appear here.
    EXPECT_FALSE(AVInfo::isSet(ensureRecordAt(c.index)->m_bExit));
}

// With 72 threads racing for 64 records, 64 must win distinct records and 8 must be refused.
TEST(CoreChannelTableConcurrency, SimultaneousClaimsNeverShareARecord) {
    constexpr int kRecords = 64;
    constexpr int kThreads = 72;
    LibraryGuard lib(kRecords);
    // Holds the threads back until the last one is created, so that their claims overlap instead
    // of running one by one.
    std::atomic<bool> go{false};
    // Sized in advance: each thread writes only its own element and nothing reallocates, so no
    // lock is needed. The joins make the results visible to the main thread.
    std::vector<int> index(kThreads, -1);
    std::vector<AVInfoPtr> rec(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The loop variable is captured by value because it goes on changing while the thread
        // runs.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            index[i] = claimRecord(1000 + i, static_cast<uint8_t>(i), i % 2 == 0, &rec[i]);
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();

    // Sets drop duplicates, so two threads given the same index or record would leave fewer than
    // 64 entries.
    std::set<int> indexes;
    std::set<AVInfo*> records;
    int refused = 0;
    for (int i = 0; i < kThreads; ++i) {
        if (index[i] == AV_ER_NO_FREE_CHANNEL) {
            ++refused;
            continue;
        }
        ASSERT_GE(index[i], 0);
        indexes.insert(index[i]);
        records.insert(rec[i].get());
        EXPECT_EQ(ensureRecordAt(index[i]), rec[i]);
        EXPECT_EQ(rec[i]->m_nSID.load(), 1000 + i);
        EXPECT_EQ(rec[i]->m_nAVIndex.load(), index[i]);
    }
    EXPECT_EQ(refused, kThreads - kRecords);
    EXPECT_EQ(indexes.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(records.size(), static_cast<size_t>(kRecords));
    // The records go back before lib ends its scope, so that its teardown finds no open channel to
    // wait for.
    for (int i = 0; i < kThreads; ++i) {
        if (index[i] >= 0) _releaseAVInfo(index[i], rec[i]);
    }
}

// Eight threads compete for four records, so indexes change hands constantly and a claim may find
// the table full.
TEST(CoreChannelTableConcurrency, ClaimAndReleaseChurnKeepsEachRecordWithItsOwner) {
    LibraryGuard lib(4);
    constexpr int kThreads = 8;
    std::atomic<int> owned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // Unique over the whole test: thread 2 uses 2000 to 2299 and thread 3 starts at
                // 3000. A session id therefore identifies its owner.
                const int sid = t * 1000 + round;
                AVInfoPtr r;
                const int index = claimRecord(sid, 1, false, &r);
                if (index < 0) {
                    EXPECT_EQ(index, AV_ER_NO_FREE_CHANNEL);
                    std::this_thread::yield();
                    continue;
                }
                owned.fetch_add(1);
                EXPECT_EQ(ensureRecordAt(index), r);
                // Gives other threads a chance to claim between the two checks, which is when a
                // shared record would be rebound.
                std::this_thread::yield();
                EXPECT_EQ(r->m_nSID.load(), sid);  // nobody else bound it meanwhile
                EXPECT_EQ(ensureRecordAt(index), r);
                _releaseAVInfo(index, r);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Guards against an empty success in which every claim was refused and nothing was checked.
    EXPECT_GT(owned.load(), 0);
    EXPECT_EQ(_allocFreeAVIndex(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(usedRecordAt(i), nullptr);
}

struct StopCase {
    bool exit;
    bool timeout;
    bool invalid;
    int code;
};

class CoreChannelTableStopped : public ::testing::TestWithParam<StopCase> {};

// The order of precedence is exit, then remote timeout, then invalid session: with timeout and
// invalid both set, the code is AV_ER_REMOTE_TIMEOUT. A non-zero code also lets go of the frame
// queue.
TEST_P(CoreChannelTableStopped, FirstFlagWinsAndAClosedChannelDropsItsVideo) {
    const StopCase& c = GetParam();
    auto r = std::make_shared<AVInfo>();
    // The reset supplies the frame queue whose fate is tested; the record belongs to no table.
    _resetAVInfo(*r);
    auto before = r->m_pFrameQueue.get();
    ASSERT_NE(before, nullptr);
    if (c.exit) r->setExit();
    if (c.timeout) r->setFlag(r->m_bRemoteTimeout);
    if (c.invalid) r->setFlag(r->m_bInvalidSID);

    EXPECT_EQ(_checkAVClientStoped(*r), c.code);
    if (c.code == 0) {
        EXPECT_EQ(r->m_pFrameQueue.get(), before);
    } else {
        EXPECT_TRUE(r->m_pFrameQueue.isNull());
        EXPECT_EQ(_checkAVClientStoped(*r), c.code);  // same code, no queue touched
        EXPECT_TRUE(r->m_pFrameQueue.isNull());
    }
    EXPECT_NE(r->m_pIOCtrlQueue, nullptr);  // only the video is dropped
}

// All eight combinations of the three flags.
INSTANTIATE_TEST_SUITE_P(
    Flags, CoreChannelTableStopped,
    ::testing::Values(StopCase{false, false, false, 0},
                      StopCase{true, false, false, AV_ER_SESSION_CLOSE_BY_REMOTE},
                      StopCase{false, true, false, AV_ER_REMOTE_TIMEOUT},
                      StopCase{false, false, true, AV_ER_SESSION_INVALID},
                      StopCase{true, false, true, AV_ER_SESSION_CLOSE_BY_REMOTE},
                      StopCase{false, true, true, AV_ER_REMOTE_TIMEOUT},
                      StopCase{true, true, false, AV_ER_SESSION_CLOSE_BY_REMOTE},
                      StopCase{true, true, true, AV_ER_SESSION_CLOSE_BY_REMOTE}));

TEST(CoreChannelTableLifetime, DroppedOrReplacedFrameQueueOutlivesItsUsers) {
    auto r = std::make_shared<AVInfo>();
    _resetAVInfo(*r);
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    // A receive thread appending while the application cleans and closes.
    std::thread producer([&] {
        while (!stop.load()) {
            // Holds one queue for the whole round, even if the main thread replaces it meanwhile.
            // Once the queue is dropped this is null, and the push and take below do nothing.
            auto q = r->m_pFrameQueue.get();
            NodePtr n = PacketNode_New("0123456789", 10);
            // A push returns the 10 bytes it appended, or 0 for a null queue, so only real appends
            // are counted.
            if (PacketQueue_Push(q.get(), n) > 0) pushed.fetch_add(1);
            // A new node has frame number 0, which is below 1, so this frees what was queued and
            // keeps the queue short.
            PacketQueue_TakeFrmNo(q.get(), 1);
        }
    });
    // Replace the queue under the producer until it has pushed a good number.
    const bool busy = test::waitFor(
        [&] {
            // The old queue is let go here but lives until the producer drops its own reference at
            // the end of its round.
            r->m_pFrameQueue.reset(std::shared_ptr<PacketQueue>(PacketQueue_Create()));
            return pushed.load() >= 2000;
        },
        10000);
    r->setExit();
    // The producer is still running, so this drop happens while it may be pushing.
    EXPECT_EQ(_checkAVClientStoped(*r), AV_ER_SESSION_CLOSE_BY_REMOTE);
    // Must not be an ASSERT: returning before the join would destroy a running std::thread and end
    // the process.
    EXPECT_TRUE(busy) << "producer pushed only " << pushed.load();
    stop.store(true);
    producer.join();
    EXPECT_TRUE(r->m_pFrameQueue.isNull());
}

TEST(CoreChannelTableAudio, ClearEmptiesEverySlotFreeBuffersKeepsTheRest) {
    auto r = std::make_shared<AVInfo>();
    // Gives each slot non-empty contents, so that whatever a later call clears or leaves alone can
    // be seen.
    auto dirty = [&] {
        platform::MutexLock g(r->m_csAudio);
        for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
            AudioSlot& s = r->m_audioSlots[i];
            s.frmNo = 0xFFFFFFF0u + static_cast<uint32_t>(i);
            s.frmInfoSize = 4;
            s.dataSize = 6;
            s.state = static_cast<uint8_t>(1 + i % 3);  // claimed, filled or being read
            // Room for the 4 bytes of frame info and the 6 of data.
            s.buf = std::make_unique<uint8_t[]>(10);
        }
    };
    dirty();
    __Audio_Free_Slot_Buffers(*r);
    {
        // The inner block gives the mutex back before dirty() locks it again.
        platform::MutexLock g(r->m_csAudio);
        for (int i = 0; i < AUDIO_SLOT_COUNT; ++i) {
            const AudioSlot& s = r->m_audioSlots[i];
            EXPECT_EQ(s.buf, nullptr);
            EXPECT_EQ(s.frmNo, 0xFFFFFFF0u + static_cast<uint32_t>(i));
            EXPECT_EQ(s.dataSize, 6);
            EXPECT_EQ(s.state, 1 + i % 3);
        }
    }
    using Clear = void (*)(AVInfo&);
    // A slot clear and a full record reset must leave the slots in the same state. Each pass
    // dirties them first, or the second would only see what the first had emptied.
    for (Clear clear : {Clear{[](AVInfo& x) { __Audio_Clear_Slots(x); }}, Clear{&_resetAVInfo}}) {
        dirty();
        clear(*r);
        platform::MutexLock g(r->m_csAudio);
        for (const AudioSlot& s : r->m_audioSlots) {
            EXPECT_EQ(s.state, AUDIO_SLOT_EMPTY);
            EXPECT_EQ(s.frmNo, 0u);
            EXPECT_EQ(s.frmInfoSize, 0);
            EXPECT_EQ(s.dataSize, 0);
            EXPECT_EQ(s.buf, nullptr);
        }
    }
}

TEST(CoreChannelTableReset, GivesNewEmptyQueuesAndPendingResult) {
    auto r = std::make_shared<AVInfo>();
    _resetAVInfo(*r);
    // This reference keeps the old queue alive through the second reset, so the two can be
    // compared and the old contents counted.
    auto oldFrames = r->m_pFrameQueue.get();
    NodePtr n = PacketNode_New("x", 1);
    PacketQueue_Push(oldFrames.get(), n);
    NodePtr m = PacketNode_New("yy", 2);
    PacketQueue_Push(r->m_pIOCtrlQueue.get(), m);
    // Neither value is the -1 that a reset writes, so the checks below prove that it was written
    // again.
    r->m_retResult.store(0);
    r->m_nSID.store(5);

    _resetAVInfo(*r);
    EXPECT_EQ(r->m_nSID.load(), -1);
    EXPECT_EQ(r->m_retResult.load(), -1);
    auto frames = r->m_pFrameQueue.get();
    ASSERT_NE(frames, nullptr);
    EXPECT_NE(frames, oldFrames);
    EXPECT_EQ(PacketQueue_Count(frames.get()), 0);
    EXPECT_EQ(PacketQueue_Count(r->m_pIOCtrlQueue.get()), 0);
    EXPECT_EQ(PacketQueue_Count(oldFrames.get()), 1);  // a holder's queue is untouched
}

// A sendThreadId of 0 stands for a channel that has no send thread.
struct WaitCase {
    const char* name;
    bool server;
    uint32_t sendThreadId;
    bool recvEnded;
    bool sendEnded;
    int sleeps;            // 40 ms polls made
    bool sendEndedAfter;   // m_bSendThreadExited when the wait is over
};

class CoreChannelTableWait : public ::testing::TestWithParam<WaitCase> {};

// A client is polled at most 60 times, 2400 ms in all, and a server 80 times, 3200 ms. A server
// waits for both its threads, a client only for the receive thread.
TEST_P(CoreChannelTableWait, PollsEvery40msUpToTheSidesBound) {
    const WaitCase& c = GetParam();
    SleepRecorder sleeps(true);
    auto r = std::make_shared<AVInfo>();
    r->m_bServer.store(c.server ? 1 : 0);
    r->m_nSendThreadId.store(c.sendThreadId);
    r->m_bSureExitThread.store(c.recvEnded ? 1 : 0);
    r->m_bSendThreadExited.store(c.sendEnded ? 1 : 0);

    _waitAVThreadExit(*r);
    // The test never sets the exit flag, so the wait itself must do it; otherwise the channel's
    // threads would not know to end.
    EXPECT_TRUE(r->exiting());
    EXPECT_EQ(sleeps.count(SleepSite::StopWait), c.sleeps);
    // Equal to the StopWait count, so the wait slept at no other site.
    EXPECT_EQ(sleeps.sleeps().size(), static_cast<size_t>(c.sleeps));
    for (uint32_t ms : sleeps.durations(SleepSite::StopWait)) EXPECT_EQ(ms, 40u);
    // For a server without a send thread the wait sets this flag itself; otherwise it stays as the
    // thread left it.
    EXPECT_EQ(AVInfo::isSet(r->m_bSendThreadExited), c.sendEndedAfter);
}

// Threads that have already ended still cost one poll, because the sleep comes before the check.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreChannelTableWait,
    ::testing::Values(
        WaitCase{"ClientNeverEnds", false, 0, false, false, 60, false},
        WaitCase{"ClientAlreadyEndedStillSleepsOnce", false, 0, true, false, 1, false},
        WaitCase{"ServerNoSendThreadWaitsForReceiveOnly", true, 0, true, false, 1, true},
        WaitCase{"ServerNoSendThreadReceiveNeverEnds", true, 0, false, false, 80, true},
        WaitCase{"ServerSendThreadNeverEnds", true, 7, true, false, 80, false},
        WaitCase{"ServerReceiveNeverEnds", true, 7, false, true, 80, true},
        WaitCase{"ServerBothEnded", true, 7, true, true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Ends the receive thread during sleep recvAt and the send thread during sleep
// sendAt (0: never), as the channel threads would while the stop waits.
struct EndThreadsOnSleep {
    // Not owned: the record must outlive the observer.
    AVInfo* r;
    int recvAt;
    int sendAt;
    std::atomic<int> n{0};
    static bool observe(SleepSite, uint32_t, void* self) {
        auto* e = static_cast<EndThreadsOnSleep*>(self);
        // Counted from 1, which is why 0 in recvAt or sendAt never matches.
        const int k = ++e->n;
        if (k == e->recvAt) e->r->m_bSureExitThread.store(1);
        if (k == e->sendAt) e->r->m_bSendThreadExited.store(1);
        return false;
    }
};

TEST(CoreChannelTableWaitEnd, StopsAtThePollAfterTheLastThreadEnded) {
    struct Case {
        bool server;
        int recvAt;
        int sendAt;
        int sleeps;
    };
    // The expected count is the later of the two ends: receive at 3 and send at 6 give 6 polls.
    // The cases 80 and 60 end on the very last poll allowed.
    for (const Case& c : {Case{false, 5, 0, 5}, Case{true, 3, 6, 6}, Case{true, 9, 2, 9},
                          Case{true, 79, 80, 80}, Case{false, 60, 0, 60}}) {
        auto r = std::make_shared<AVInfo>();
        r->m_bServer.store(c.server ? 1 : 0);
        r->m_nSendThreadId.store(c.server ? 3 : 0);
        EndThreadsOnSleep e{r.get(), c.recvAt, c.sendAt};
        platform::setSleepObserver(&EndThreadsOnSleep::observe, &e);
        _waitAVThreadExit(*r);
        // Removed before e goes out of scope, since the observer holds its address.
        platform::setSleepObserver(nullptr, nullptr);
        EXPECT_EQ(e.n.load(), c.sleeps) << c.server << " " << c.recvAt << " " << c.sendAt;
    }
}

}  // namespace
}  // namespace vidlane
