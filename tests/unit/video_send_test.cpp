// Video queueing, the send thread's wire output and pacing, and the inner pacing
// message, on a server record bound to a scripted session.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "ioctrl/ioctrl.hpp"
#include "server/server.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

// Checks the library by the bytes a scripted session receives and the point at which each sleep
// falls. VideoServer claims a server record that is ready to send. Tests either queue frames
// before starting the send thread, or start it, wait until it idles and then send, so that the
// call itself writes. PacketSleeps takes the library's sleep hook for the length of a test body
// and notes the packets written before each sleep, which makes pacing a list of counts instead of
// a timing. The last two groups need no thread: they read back the pacing settings stored on a
// record.
constexpr uint8_t kCh = 2;

// 7 is odd, so the values run through all 256 bytes before they repeat: index 0 gives 3, index 36
// gives 255, and index 37 wraps to 6.
uint8_t patternByte(size_t i) {
    return static_cast<uint8_t>(i * 7 + 3);
}

// With from set to the size of an earlier buffer, the result carries that buffer's pattern on, so
// the two joined equal one longer pattern.
std::vector<uint8_t> pattern(size_t n, size_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = patternByte(from + i);
    return v;
}

// Records every library sleep together with the number of packets written before
// it, and skips the sleep; with idleWaits, an idle send thread's waits are made,
// so that the thread really idles; with holdPacing, the first pacing pause lasts
// until release(), so that a test sees what was written before it.
class PacketSleeps {
  public:
    struct Sleep {
        SleepSite site;
        uint32_t ms;
        // Counts from the start of the session, not from the sleep before.
        int afterPackets;
    };
    // held_ starts as the opposite of holdPacing: true means that the gate is open, and the wait
    // in observe then passes at once.
    explicit PacketSleeps(int sid, bool idleWaits = false, bool holdPacing = false)
        : sid_(sid), idleWaits_(idleWaits), held_(!holdPacing) {
        platform::setSleepObserver(&observe, this);
    }
    ~PacketSleeps() {
        // The gate opens before the hook is removed, or a thread held in a pacing pause would sit
        // out its time limit on members about to be destroyed.
        release();
        platform::setSleepObserver(nullptr, nullptr);
    }
    void release() {
        // The flag changes under the mutex, so a thread between testing it and starting to wait
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
        released_.notify_all();
    }
    // The hook holds this object's address, and the destructor clears the hook, so a copy going
    // out of scope would end the original's recording.
    PacketSleeps(const PacketSleeps&) = delete;
    PacketSleeps& operator=(const PacketSleeps&) = delete;

    // The packets written before each sleep at site.
    std::vector<int> afterPackets(SleepSite site) const {
        std::vector<int> out;
        // of() takes the lock and hands back a copy. Locking here as well would deadlock, as
        // std::mutex is not recursive.
        for (const Sleep& s : of(site)) out.push_back(s.afterPackets);
        return out;
    }
    std::vector<Sleep> of(SleepSite site) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Sleep> out;
        for (const Sleep& s : sleeps_) {
            if (s.site == site) out.push_back(s);
        }
        return out;
    }

  private:
    // Runs on the thread that is about to sleep. Returning true lets the library make the sleep,
    // false skips it.
    static bool observe(SleepSite site, uint32_t ms, void* self) {
        auto* me = static_cast<PacketSleeps*>(self);
        // Read before anything else, while the sleeping thread cannot have written the packet that
        // follows the pause.
        const int written = vls_script_written_count(me->sid_);
        std::unique_lock<std::mutex> lock(me->mu_);
        // Recorded ahead of any waiting, so a test can already see a pause that is still being
        // held.
        me->sleeps_.push_back({site, ms, written});
        if (me->idleWaits_ && site == SleepSite::SendIdle) return true;
        if (site == SleepSite::SendPacing) {
            // Bounded: a test that never releases fails on its own waits, not here.
            me->released_.wait_for(lock, std::chrono::seconds(10), [me] { return me->held_; });
            // Also set after a time-out, so that no later pacing pause is held.
            me->held_ = true;
        }
        // Unlocked before yielding, so that a test polling the list can get in. With sleeps
        // skipped, the yield keeps the send loop from crowding out other threads.
        lock.unlock();
        std::this_thread::yield();
        return false;
    }
    int sid_;
    bool idleWaits_;
    bool held_;  // the first pacing pause is over (or was never held)
    mutable std::mutex mu_;
    std::condition_variable released_;
    std::vector<Sleep> sleeps_;
};

// A logged-in server record on a scripted session, with no threads until the
// test starts the send thread.
class VideoServer : public ::testing::Test {
  protected:
    void SetUp() override {
        index_ = claimRecord(script_.sid, kCh, true, &r_);
        ASSERT_GE(index_, 0);
        // A send needs the login flag and the started server, else it answers AV_ER_NOT_LOGGED_IN
        // or AV_ER_NO_SERVER_STARTED. The exited flag is 1 because no send thread runs yet.
        r_->m_bLogin.store(1);
        r_->m_bSendThreadExited.store(1);
        lib().serverStarted.store(1);
        // The scripted session never blocks: no write of a call is slow but for
        // the scheduler, which would make what a call writes depend on timing.
        setSlowWriteUs(UINT64_MAX);
    }
    void TearDown() override {
        // The thread is joined before the record it works on is released. The two limits after it
        // are set without a record index, so a test's values could otherwise reach the next test.
        stopSendThread();
        setSlowWriteUs(1000);
        avServSetMaxBufSize(kDefaultServMaxBuf / 1024);
        _releaseAVInfo(index_, r_);
    }
    void startSendThread() {
        // Cleared before the thread exists, so that a test waiting for the flag to become 1 sees
        // this thread's end and not the value from SetUp.
        r_->m_bSendThreadExited.store(0);
        sender_ = std::thread([r = r_] { _AVthreadServSendFrame(r); });
    }
    void stopSendThread() {
        // Tests may stop the thread themselves and TearDown calls this again; after the join the
        // thread is no longer joinable and the second call does nothing. A thread that ended by
        // itself is still joinable and is joined here.
        if (!sender_.joinable()) return;
        r_->setExit();
        sender_.join();
        EXPECT_EQ(r_->m_bSendThreadExited.load(), 1);
    }
    int queued() const { return PacketQueue_Count(r_->m_pFrameQueue.get().get()); }
    // Waits until the send thread idles, leaving its send turn to the callers.
    bool waitIdle() {
        return waitFor([&] {
            // A free turn alone does not prove idleness: a call may have left work and its packet
            // count to the thread. The counter is therefore read while the turn is held, and the
            // turn is given back whatever it says.
            if (!tryTakeSendTurn(*r_)) return false;
            const bool idle = r_->m_nHandedCounter == 0;
            giveSendTurn(*r_);
            return idle;
        });
    }
    // Takes the next n datagrams written, failing the test on a time-out.
    std::vector<std::vector<uint8_t>> written(size_t n) {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(script_.take(5000));
            // A time-out at datagram i leaves i + 1 entries, the last one empty. ADD_FAILURE does
            // not end the test, so callers check the size before they index.
            if (out.back().empty()) {
                ADD_FAILURE() << "datagram " << i << " of " << n << " never written";
                break;
            }
        }
        return out;
    }
    int send(const std::vector<uint8_t>& data, const void* info = nullptr, int infoSize = 0) {
        return avSendFrameData(index_, reinterpret_cast<const char*>(data.data()),
                               static_cast<int>(data.size()), info, infoSize);
    }

    // Members are destroyed in reverse order, so the record pointer and the scripted session go
    // before the library guard.
    LibraryGuard lib_;
    ScriptSession script_;
    AVInfoPtr r_;
    int index_ = -1;
    std::thread sender_;
};

struct ChunkCase {
    const char* name;
    // Found by GoogleTest through the argument type; failures then show the case name instead of
    // the struct's raw bytes.
    friend void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }
    int dataSize;
    // When false, a null pointer is passed while infoSize stays as given.
    bool infoPointer;
    int infoSize;
    std::vector<uint16_t> lengths;
    // The info size expected in the header: 0 when the pointer is null or the size is not
    // positive, whatever the caller passed.
    uint16_t wireInfoSize;
};

// VideoServer already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VideoChunking : public VideoServer, public ::testing::WithParamInterface<ChunkCase> {};

// Frames 0 and 1 wait in the queue for the send thread; frame 2, sent while the
// thread idles, leaves from the call itself.
TEST_P(VideoChunking, WritesExactChunkPackets) {
    const ChunkCase& c = GetParam();
    PacketSleeps sleeps(script_.sid, true);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.dataSize));
    // Starts where the data's pattern ends, so data and info together compare against one run of
    // the pattern below.
    const std::vector<uint8_t> info = pattern(100, static_cast<size_t>(c.dataSize));
    for (uint32_t frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(send(data, c.infoPointer ? info.data() : nullptr, c.infoSize), 0);
    }
    startSendThread();
    ASSERT_TRUE(
        waitFor([&] { return script_.pending() == static_cast<int>(2 * c.lengths.size()); }));
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(send(data, c.infoPointer ? info.data() : nullptr, c.infoSize), 0);
    // Checked without waiting: the third frame's packets must be there when the call returns.
    EXPECT_EQ(script_.pending(), static_cast<int>(3 * c.lengths.size()))
        << "the frame sent to the idle thread was not written by the call";
    const std::vector<uint8_t> joined = pattern(static_cast<size_t>(c.dataSize) + c.wireInfoSize);
    std::vector<std::vector<uint8_t>> pkts = written(3 * c.lengths.size());
    ASSERT_EQ(pkts.size(), 3 * c.lengths.size());
    for (uint32_t frame = 0; frame < 3; ++frame) {
        size_t off = 0;
        for (uint16_t i = 0; i < c.lengths.size(); ++i) {
            // Packets of the three frames lie one after the other: with 4 chunks a frame, chunk 1
            // of frame 2 is at 2 * 4 + 1 = 9.
            const std::vector<uint8_t>& got = pkts[frame * c.lengths.size() + i];
            // The header carries the data size without the info, while the chunk lengths cover
            // both.
            Bytes want = header(AV_PACKET_TRANS, OPCODE_AV_VIDEO_DATA, frame,
                                static_cast<uint32_t>(c.dataSize), i, c.wireInfoSize, c.lengths[i]);
            want.raw(joined.data() + off, c.lengths[i]);
            EXPECT_EQ(got, want.b) << "frame " << frame << " chunk " << i;
            off += c.lengths[i];
        }
    }
    EXPECT_TRUE(waitFor([&] { return r_->m_stats.videoFramesSent.load() == 3; }));
}

// Data and info are joined and then cut every 1024 bytes. 3000 + 100 gives 3 * 1024 + 28. With
// 1000 + 100, the first chunk holds all the data and 24 bytes of info, and the second the other
// 76.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoChunking,
    ::testing::Values(ChunkCase{"DataAndInfo", 3000, true, 100, {1024, 1024, 1024, 28}, 100},
                      ChunkCase{"ExactlyTwoChunks", 2048, false, 0, {1024, 1024}, 0},
                      ChunkCase{"OneByte", 1, false, 0, {1}, 0},
                      ChunkCase{"InfoPointerSizeZero", 1500, true, 0, {1024, 476}, 0},
                      ChunkCase{"NullInfoWithSize", 1500, false, 100, {1024, 476}, 0},
                      ChunkCase{"NegativeInfoSize", 10, true, -5, {10}, 0},
                      ChunkCase{"InfoStraddlesChunks", 1000, true, 100, {1024, 76}, 100}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
    // Puts the record or the library into the refusing state; null when the arguments alone cause
    // the refusal.
    void (*setup)(AVInfo& r);
    bool nullData;
    int dataSize;
    int infoSize;
    int indexOffset;  // added to the record's index
    int expected;
};

class VideoRefusal : public VideoServer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VideoRefusal, RefusesWithoutQueueingOrNumbering) {
    const RefusalCase& c = GetParam();
    if (c.setup != nullptr) c.setup(*r_);
    // The buffers stay at 64 bytes even when a case claims far more, which works only while such
    // sizes are refused before the data is read.
    const std::vector<uint8_t> data(64, 1);
    const std::vector<uint8_t> info(64, 2);
    const int result = avSendFrameData(
        index_ + c.indexOffset, c.nullData ? nullptr : reinterpret_cast<const char*>(data.data()),
        c.dataSize, info.data(), c.infoSize);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(r_->m_nVideoFrmNo.load(), 0u);
    // The next accepted frame still gets number 0.
    if (c.setup == nullptr || c.expected == AV_ER_EXCEED_MAX_SIZE) {
        PacketQueue_SetBytes(r_->m_pFrameQueue.get().get(), 0);
        EXPECT_EQ(send(data), 0);
        ASSERT_NE(PacketQueue_Head(r_->m_pFrameQueue.get().get()), nullptr);
        EXPECT_EQ(PacketQueue_Head(r_->m_pFrameQueue.get().get())->frmNo, 0u);
    }
}

// Chunk indices fit 16 bits, so 65536 chunks is the most a frame can have; 65536 * 1024 + 1 bytes
// would need 65537. INT_MAX plus 100 bytes of info does not fit an int, so the sum needs a wider
// type.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoRefusal,
    ::testing::Values(
        RefusalCase{"NullData", nullptr, true, 64, 0, 0, AV_ER_INVALID_ARG},
        RefusalCase{"ZeroSize", nullptr, false, 0, 0, 0, AV_ER_INVALID_ARG},
        RefusalCase{"NegativeSize", nullptr, false, -1, 0, 0, AV_ER_INVALID_ARG},
        RefusalCase{"IndexNegative", nullptr, false, 64, 0, -100, AV_ER_INVALID_ARG},
        RefusalCase{"IndexAtCount", nullptr, false, 64, 0, 4, AV_ER_INVALID_ARG},
        RefusalCase{"NoServerStarted", [](AVInfo&) { lib().serverStarted.store(0); }, false, 64, 0,
                    0, AV_ER_NO_SERVER_STARTED},
        RefusalCase{"ClosedByRemote", [](AVInfo& r) { r.m_bExit.store(1); }, false, 64, 0, 0,
                    AV_ER_SESSION_CLOSE_BY_REMOTE},
        RefusalCase{"RemoteTimeout", [](AVInfo& r) { r.m_bRemoteTimeout.store(1); }, false, 64, 0,
                    0, AV_ER_REMOTE_TIMEOUT},
        RefusalCase{"InvalidSession", [](AVInfo& r) { r.m_bInvalidSID.store(1); }, false, 64, 0, 0,
                    AV_ER_SESSION_INVALID},
        RefusalCase{"NotLoggedIn", [](AVInfo& r) { r.m_bLogin.store(0); }, false, 64, 0, 0,
                    AV_ER_NOT_LOGGED_IN},
        RefusalCase{"QueueAtLimit",
                    [](AVInfo& r) {
                        // Sets the byte total alone, with no chunk queued, so the count of 0
                        // checked afterwards still holds.
                        PacketQueue_SetBytes(r.m_pFrameQueue.get().get(), kDefaultServMaxBuf);
                    },
                    false, 64, 0, 0, AV_ER_EXCEED_MAX_SIZE},
        // The 16-bit fields cannot carry these; the data pointer is never read.
        RefusalCase{"InfoTooLarge", nullptr, false, 64, 65536, 0, AV_ER_EXCEED_MAX_SIZE},
        RefusalCase{"TooManyChunks", nullptr, false, 65536 * 1024 + 1, 0, 0, AV_ER_EXCEED_MAX_SIZE},
        RefusalCase{"JoinedSizeOverflowsInt", nullptr, false, INT_MAX, 100, 0,
                    AV_ER_EXCEED_MAX_SIZE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoServer, LargestCarriableFrameIsAccepted) {
    // With the 100 bytes of info this makes exactly 65536 chunks of 1024 bytes, indices 0 to
    // 65535.
    const std::vector<uint8_t> data(65536u * 1024u - 100u, 9);
    const std::vector<uint8_t> info(100, 8);
    // The limit is given in KB and answered in bytes. At 128 MiB the alarm starts at 160 MiB, so
    // this 64 MiB frame gets a plain 0.
    ASSERT_EQ(avServSetMaxBufSize(128 * 1024), 128 << 20);
    EXPECT_EQ(send(data, info.data(), 100), 0);
    EXPECT_EQ(queued(), 65536);
}

struct LimitCase {
    const char* name;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
    int limitKB;
    uint32_t before;
    int frameBytes;
    int expected;
};

class VideoQueueLimit : public VideoServer, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(VideoQueueLimit, AlarmAtAQuarterBeyondTheLimit) {
    const LimitCase& c = GetParam();
    ASSERT_EQ(avServSetMaxBufSize(c.limitKB), c.limitKB << 10);
    // Stands for chunks already waiting; only the byte total is consulted.
    PacketQueue_SetBytes(r_->m_pFrameQueue.get().get(), c.before);
    EXPECT_EQ(send(std::vector<uint8_t>(static_cast<size_t>(c.frameBytes), 5)), c.expected);
    // Rounds up: 700000 bytes make 684 chunks. An alarm answer still queues the whole frame; only
    // AV_ER_EXCEED_MAX_SIZE leaves the queue empty.
    const int chunks = (c.frameBytes + 1023) / 1024;
    EXPECT_EQ(queued(), c.expected == AV_ER_EXCEED_MAX_SIZE ? 0 : chunks);
}

// The limit is tested on the bytes waiting before the frame, and equality refuses. The alarm is
// tested on the total with the frame: for 2097152 it starts at 2621440, so 2700000 raises it and
// 2600000 does not. For 64 MiB it starts at 83886080, which 67108863 + 16777217 hits exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoQueueLimit,
    ::testing::Values(LimitCase{"AtLimitRefused", 2048, 2097152, 1, AV_ER_EXCEED_MAX_SIZE},
                      LimitCase{"BelowLimitAccepted", 2048, 2097151, 1, 0},
                      LimitCase{"PastAlarm", 2048, 2000000, 700000, AV_ER_EXCEED_MAX_ALARM},
                      LimitCase{"BelowAlarm", 2048, 2000000, 600000, 0},
                      LimitCase{"AtAlarm64MiB", 65536, 67108863, 16777217, AV_ER_EXCEED_MAX_ALARM},
                      LimitCase{"JustBelowAlarm64MiB", 65536, 67108863, 16777216, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PacingCase {
    const char* name;
    friend void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }
    uint16_t interval;
    uint16_t delay;
    int packets;
    std::vector<int> sleepAfter;
    uint32_t ms;
};

class VideoPacing : public VideoServer, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(VideoPacing, SleepsAfterThePacketsTheSettingsName) {
    const PacingCase& c = GetParam();
    PacketSleeps sleeps(script_.sid);
    ASSERT_EQ(avServSetDelayInterval(index_, c.interval, c.delay), 0);
    // Frames of 2 chunks: pacing counts packets across frame boundaries.
    for (int i = 0; i < c.packets / 2; ++i) ASSERT_EQ(send(std::vector<uint8_t>(2048, 1)), 0);
    // An odd count ends with a frame of one chunk: 141 packets are 70 frames of two and this one.
    if (c.packets % 2 != 0) ASSERT_EQ(send(std::vector<uint8_t>(10, 1)), 0);
    // Started after everything is queued, so the thread has no reason to idle midway, which would
    // restart its packet count.
    startSendThread();
    ASSERT_TRUE(waitFor([&] { return queued() == 0 && script_.pending() == c.packets; }));
    // Joined before the sleeps are read, because a pause after the last packet, such as
    // EveryPacket's fourth, comes later than the count waited for above.
    stopSendThread();
    std::vector<int> after;
    for (const PacketSleeps::Sleep& s : sleeps.of(SleepSite::SendPacing)) {
        after.push_back(s.afterPackets);
        EXPECT_EQ(s.ms, c.ms);
    }
    EXPECT_EQ(after, c.sleepAfter);
    for (const PacketSleeps::Sleep& s : sleeps.of(SleepSite::SendIdle)) EXPECT_EQ(s.ms, 1000u);
}

// The first pause comes one packet early: interval 3 pauses after 2 packets, then after every
// third, at 5 and 8. A zero delay selects the default whatever the interval: 10 ms after 69
// packets, then every 70. Interval 0 with a delay pauses after each packet. At 65535 the first
// pause lies far beyond 200 packets.
INSTANTIATE_TEST_SUITE_P(Cases, VideoPacing,
                         ::testing::Values(PacingCase{"EveryThird", 3, 20, 10, {2, 5, 8}, 20},
                                           PacingCase{"EveryFifth", 5, 7, 15, {4, 9, 14}, 7},
                                           PacingCase{"EveryPacket", 0, 20, 4, {1, 2, 3, 4}, 20},
                                           PacingCase{
                                               "IntervalWithoutDelay", 5, 0, 140, {69, 139}, 10},
                                           PacingCase{"Default", 0, 0, 141, {69, 139}, 10},
                                           PacingCase{"Unpaced", 65535, 1, 200, {}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoServer, IdleThreadRestartsThePacketCount) {
    PacketSleeps sleeps(script_.sid);
    ASSERT_EQ(avServSetDelayInterval(index_, 3, 5), 0);
    ASSERT_EQ(send(std::vector<uint8_t>(2048, 1)), 0);
    startSendThread();
    ASSERT_TRUE(waitFor([&] { return script_.pending() == 2; }));
    // The second frame must not be sent before the thread has found the queue empty, or it would
    // continue the old count.
    ASSERT_TRUE(waitFor([&] { return !sleeps.of(SleepSite::SendIdle).empty(); }));
    ASSERT_EQ(send(std::vector<uint8_t>(3072, 1)), 0);
    ASSERT_TRUE(waitFor([&] { return script_.pending() == 5; }));
    stopSendThread();
    // The count starts anew after idling, so the second pause follows 2 more packets, at 4. A
    // count carried on would put it at 5.
    EXPECT_EQ(sleeps.afterPackets(SleepSite::SendPacing), (std::vector<int>{2, 4}));
}

struct InlineCase {
    const char* name;
    friend void PrintTo(const InlineCase& c, std::ostream* os) { *os << c.name; }
    uint16_t interval;
    uint16_t delay;
    bool recovery;
    int chunks;
    int atReturn;                 // packets written when the call returns
    std::vector<int> sleepAfter;  // packets before each pacing pause
};

class VideoInline : public VideoServer, public ::testing::WithParamInterface<InlineCase> {};

// A frame sent while the thread idles leaves from the call up to the first pacing
// pause; the thread makes that pause and sends the rest, so the pauses fall
// where the queued path makes them.
TEST_P(VideoInline, CallWritesUpToThePauseAndTheThreadTheRest) {
    const InlineCase& c = GetParam();
    // Holding the first pause keeps the thread from sending the rest before the test has looked at
    // what the call wrote.
    PacketSleeps sleeps(script_.sid, true, true);
    ASSERT_EQ(avServSetDelayInterval(index_, c.interval, c.delay), 0);
    if (c.recovery) {
        r_->m_recovery.agreed.store(1);
        r_->m_recovery.wanted.store(1);
    }
    startSendThread();
    ASSERT_TRUE(waitIdle());
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.chunks) * 1024);
    ASSERT_EQ(send(data), 0);
    EXPECT_EQ(script_.pending(), c.atReturn);
    sleeps.release();
    ASSERT_TRUE(waitFor([&] { return script_.pending() == c.chunks; }));
    // All chunks being written is not enough: a pause after the last one may still be to come, and
    // it belongs in the list compared next.
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sleeps.afterPackets(SleepSite::SendPacing), c.sleepAfter);
    const std::vector<std::vector<uint8_t>> pkts = written(static_cast<size_t>(c.chunks));
    ASSERT_EQ(pkts.size(), static_cast<size_t>(c.chunks));
    for (int i = 0; i < c.chunks; ++i) {
        Bytes want = header(AV_PACKET_TRANS, OPCODE_AV_VIDEO_DATA, 0,
                            static_cast<uint32_t>(data.size()), static_cast<uint16_t>(i), 0, 1024);
        want.raw(data.data() + static_cast<size_t>(i) * 1024, 1024);
        if (c.recovery) {
            // An agreed viewer is told the pacing's longest pause, the default 10 ms
            // when none is set.
            want.b[18] = 0x50;
            want.b[19] = static_cast<uint8_t>(c.delay > 0 ? c.delay : 10);
        }
        EXPECT_EQ(pkts[static_cast<size_t>(i)], want.b) << "chunk " << i;
    }
    EXPECT_EQ(r_->m_stats.videoFramesSent.load(), 1u);
    if (c.recovery) {
        // The store is read with the send turn held, so that no sender works on it at the same
        // time.
        ASSERT_TRUE(tryTakeSendTurn(*r_));
        for (int i = 0; i < c.chunks; ++i) {
            EXPECT_NE(r_->m_recovery.store.find(0, static_cast<uint16_t>(i)), nullptr)
                << "chunk " << i << " not kept for a resend";
        }
        giveSendTurn(*r_);
    }
}

// With interval 3 and 5 chunks, the call writes 2; the thread pauses, writes 3 more and pauses
// again at 5. With just 2 chunks the pause is still made, by the thread. Of 75 chunks at the
// default pacing the call writes 69, and the next pause would come at 139.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoInline,
    ::testing::Values(InlineCase{"SmallFrame", 0, 0, false, 3, 3, {}},
                      InlineCase{"UpToThePause", 3, 5, false, 5, 2, {2, 5}},
                      InlineCase{"PauseAfterTheLastChunk", 3, 5, false, 2, 2, {2}},
                      InlineCase{"EveryPacket", 0, 5, false, 3, 1, {1, 2, 3}},
                      InlineCase{"DefaultPause", 0, 0, false, 75, 69, {69}},
                      InlineCase{"KeptForResend", 0, 0, true, 3, 3, {}},
                      InlineCase{"KeptForResendUpToThePause", 3, 5, true, 4, 2, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame whose last chunk ends at a pause leaves the pause to the thread; a
// frame sent at once after it goes out behind the pause, not through it.
TEST_F(VideoServer, NextFrameWaitsForThePauseTheCallLeft) {
    PacketSleeps sleeps(script_.sid, true);
    ASSERT_EQ(avServSetDelayInterval(index_, 3, 5), 0);
    startSendThread();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(send(std::vector<uint8_t>(2048, 1)), 0);
    ASSERT_EQ(send(std::vector<uint8_t>(2048, 2)), 0);
    ASSERT_TRUE(waitFor([&] { return script_.pending() == 4; }));
    ASSERT_TRUE(waitIdle());
    const std::vector<int> after = sleeps.afterPackets(SleepSite::SendPacing);
    ASSERT_FALSE(after.empty());
    // Just the first pause is compared. Where a later one falls can depend on whether the thread
    // idled between the frames and restarted its count.
    EXPECT_EQ(after[0], 2) << "the second frame was written before the first frame's pause";
}

// A call whose write was slow leaves the rest of its frame to the thread, with its
// packet count: the pauses fall where the queued path makes them.
TEST_F(VideoServer, SlowWriteLeavesTheRestAndTheCountToTheThread) {
    PacketSleeps sleeps(script_.sid, true);
    ASSERT_EQ(avServSetDelayInterval(index_, 3, 5), 0);
    startSendThread();
    ASSERT_TRUE(waitIdle());
    // Set once the thread idles, so that the call is the first to meet the new limit.
    setSlowWriteUs(0);  // every write counts as slow: the call writes one chunk
    const std::vector<uint8_t> data = pattern(5 * 1024);
    ASSERT_EQ(send(data), 0);
    ASSERT_TRUE(waitFor([&] { return script_.pending() == 5; }));
    ASSERT_TRUE(waitIdle());
    // The call writes one chunk and hands over a count of 1, so the thread pauses after one more,
    // at 2, and then at 5. Starting from 0 it would pause at 3.
    EXPECT_EQ(sleeps.afterPackets(SleepSite::SendPacing), (std::vector<int>{2, 5}));
    const std::vector<std::vector<uint8_t>> pkts = written(5);
    ASSERT_EQ(pkts.size(), 5u);
    for (uint16_t i = 0; i < 5; ++i) {
        Bytes want = header(AV_PACKET_TRANS, OPCODE_AV_VIDEO_DATA, 0, 5 * 1024, i, 0, 1024);
        want.raw(data.data() + i * 1024, 1024);
        EXPECT_EQ(pkts[i], want.b) << "chunk " << i;
    }
}

// A closing result met by the call itself closes the channel as the thread's
// would: the frame was taken, the next call is refused, the thread ends.
TEST_F(VideoServer, ClosingWriteInTheCallEndsTheChannel) {
    PacketSleeps sleeps(script_.sid, true);
    startSendThread();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(vls_script_set_write_result(script_.sid, -22), 0);
    // The answer is 0 although the write failed, because the frame had been accepted; the closed
    // channel shows in the next call.
    EXPECT_EQ(send(std::vector<uint8_t>(3072, 1)), 0);
    // One failure for three chunks: the call stops at the first closing result, and the rest is
    // not put in the queue either.
    EXPECT_EQ(r_->m_stats.writeFailures.load(), 1u);
    EXPECT_EQ(r_->m_bExit.load(), 1);
    EXPECT_EQ(queued(), 0);
    // The thread itself met no failed write here; it ends because of the flag the call set.
    ASSERT_TRUE(waitFor([&] { return r_->m_bSendThreadExited.load() == 1; }));
    EXPECT_EQ(send(std::vector<uint8_t>(10, 1)), AV_ER_SESSION_CLOSE_BY_REMOTE);
}

struct WriteFailureCase {
    const char* name;
    friend void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }
    int writeResult;
    // A pointer to member, so that each case names the flag its write result must set.
    AVInfo::Flag AVInfo::*flag;  // null: the thread goes on
    int sendAfter;
};

class VideoWriteFailure : public VideoServer,
                          public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(VideoWriteFailure, ClosingResultsEndTheThread) {
    const WriteFailureCase& c = GetParam();
    PacketSleeps sleeps(script_.sid);
    ASSERT_EQ(vls_script_set_write_result(script_.sid, c.writeResult), 0);
    ASSERT_EQ(send(std::vector<uint8_t>(3072, 1)), 0);
    startSendThread();
    if (c.flag != nullptr) {
        ASSERT_TRUE(waitFor([&] { return r_->m_bSendThreadExited.load() == 1; }));
        EXPECT_EQ((*r_.*c.flag).load(), 1);
        EXPECT_EQ(r_->m_stats.writeFailures.load(), 1u);
        // Of three queued chunks the first was taken and failed; the other two stay, as the thread
        // stops writing.
        EXPECT_EQ(queued(), 2);
    } else {
        // Each failed packet is lost alone; the thread goes on with the next.
        ASSERT_TRUE(waitFor([&] { return r_->m_stats.writeFailures.load() == 3; }));
        EXPECT_EQ(r_->m_bSendThreadExited.load(), 0);
    }
    EXPECT_EQ(send(std::vector<uint8_t>(10, 1)), c.sendAfter);
}

// The first three results each set their own flag, and a later send answers with the code that
// belongs to it. -30 sets none, so sending goes on and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoWriteFailure,
    ::testing::Values(
        WriteFailureCase{"Closed", -22, &AVInfo::m_bExit, AV_ER_SESSION_CLOSE_BY_REMOTE},
        WriteFailureCase{"RemoteTimeout", -23, &AVInfo::m_bRemoteTimeout, AV_ER_REMOTE_TIMEOUT},
        WriteFailureCase{"InvalidSession", -14, &AVInfo::m_bInvalidSID, AV_ER_SESSION_INVALID},
        WriteFailureCase{"OtherFailure", -30, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoDelayInterval, StoresOnAnyValidRecordOnly) {
    // Two records, so 0 and 1 are the valid indices. Index 1 is neither claimed nor logged in, and
    // the setting is stored all the same.
    LibraryGuard lib(2);
    EXPECT_EQ(avServSetDelayInterval(2, 1, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServSetDelayInterval(-1, 1, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServSetDelayInterval(1, 65535, 65535), 0);
    EXPECT_EQ(ensureRecordAt(1)->m_nDelay.load(), 65535);
    EXPECT_EQ(ensureRecordAt(1)->m_nDelayInterval.load(), 65535);
}

struct InnerCase {
    const char* name;
    friend void PrintTo(const InnerCase& c, std::ostream* os) { *os << c.name; }
    bool server;
    uint32_t ioType;
    std::vector<uint8_t> data;  // after the 4-byte type
    // Taken off the size passed in while the header keeps the full length, so the packet claims
    // more than arrived.
    int cutBytes;               // bytes of the packet that did not arrive
    uint16_t expectedDelay;
};

class VideoInnerDelay : public ::testing::TestWithParam<InnerCase> {};

TEST_P(VideoInnerDelay, SetsTheDelayFromAServersPeerOnly) {
    const InnerCase& c = GetParam();
    LibraryGuard lib;
    ScriptSession script;
    AVInfoPtr r;
    const int index = claimRecord(script.sid, kCh, c.server, &r);
    ASSERT_GE(index, 0);
    // Values no case sends, so an untouched delay reads 77 and cannot be mistaken for one set to
    // 0, 300 or 500.
    r->m_nDelay.store(77);
    r->m_nDelayInterval.store(9);
    Bytes pkt = header(AV_PACKET_CTRL, OPCODE_AV_IOCTRL_USER, 1, 0, 0, 0,
                       static_cast<uint16_t>(4 + c.data.size()));
    pkt.u32(c.ioType).raw(c.data.data(), c.data.size());
    // The answer is 0 for ignored messages too, so the stored delay is what tells the cases apart.
    EXPECT_EQ(
        _doIOTypeInner(pkt.b.data(), pkt.b.size() - static_cast<size_t>(c.cutBytes), *r, c.ioType),
        0);
    EXPECT_EQ(r->m_nDelay.load(), c.expectedDelay);
    EXPECT_EQ(r->m_nDelayInterval.load(), 9);
    _releaseAVInfo(index, r);
}

// The delay is 16 bits, low byte first: 0x2C, 0x01 is 300 and 0xF4, 0x01 is 500, the highest value
// kept. Type and delay together need 6 payload bytes; with 5, or with the sixth cut off, the old
// delay stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoInnerDelay,
    ::testing::Values(InnerCase{"Capped", true, 0xFF, {0x20, 0x03}, 0, 500},  // 800
                      InnerCase{"Zero", true, 0xFF, {0, 0}, 0, 0},
                      InnerCase{"Plain", true, 0xFF, {0x2C, 0x01}, 0, 300},
                      InnerCase{"Exactly500", true, 0xFF, {0xF4, 0x01}, 0, 500},
                      InnerCase{"OnlyFivePayloadBytes", true, 0xFF, {0x20}, 0, 77},
                      InnerCase{"ClaimsMoreThanArrived", true, 0xFF, {0x2C, 0x01}, 1, 77},
                      InnerCase{"ClientChannel", false, 0xFF, {0x2C, 0x01}, 0, 77},
                      InnerCase{"OtherInnerType", true, 0xFE, {0x2C, 0x01}, 0, 77}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidlane::test
