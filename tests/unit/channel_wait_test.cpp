// Waiting for a channel's events on a client record bound to a scripted session,
// with the test playing the receive thread: each event wakes its waiter, a
// reported event matches what the receive calls then do, time-outs, and the
// descriptor under poll and epoll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "support/test_support.hpp"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"
#include "wait/wait.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

constexpr uint8_t kCh = 3;
constexpr int kBoundMs = 10000;  // no wait in these tests may take longer

// Builds the packet carrying chunk idx of frame f, cut from a frame of frmSize bytes; the last
// chunk is shorter when the size is no multiple of kChunkSize. idx must lie inside the frame:
// frmSize - off is unsigned, so an offset past the end would wrap to a huge number and yield a
// full chunk.
std::vector<uint8_t> chunk(uint32_t f, uint32_t frmSize, uint16_t idx) {
    const size_t off = size_t{idx} * kChunkSize;
    const size_t len = std::min<size_t>(kChunkSize, frmSize - off);
    Bytes b = header(AV_PACKET_TRANS, OPCODE_AV_VIDEO_DATA, f, frmSize, idx, 0,
                     static_cast<uint16_t>(len));
    b.zeros(len);
    return b;
}

// The buffer starts at kMaxPacket because the encoder writes into it first, and is then cut to the
// length the encoder returns. The 40 payload bytes are what recvAudio answers for a frame
// delivered in turn.
std::vector<uint8_t> audio(uint32_t f) {
    std::vector<uint8_t> pkt(kMaxPacket);
    const uint8_t data[40] = {1};
    pkt.resize(encodeAudioFrame(pkt.data(), OPCODE_AV_AUDIO_DATA, f, nullptr, 0, data, 40));
    return pkt;
}

// The 8 payload bytes are the length recvIOCtrl answers once this message has been delivered.
std::vector<uint8_t> message(uint32_t frmNo) {
    std::vector<uint8_t> pkt(kMaxPacket);
    const uint8_t data[8] = {7};
    pkt.resize(encodeIOCtrl(pkt.data(), frmNo, 0x1234, data, sizeof data));
    return pkt;
}

// Counts the waits that reach the point of blocking; sleeps as normal.
class WaitWatch {
  public:
    // The observer is one setting for the whole process and holds a pointer to this object, so one
    // watch can live at a time and it must not be copied. The destructor takes the observer away
    // before the object is gone.
    WaitWatch() { platform::setSleepObserverUs(&observe, this); }
    ~WaitWatch() { platform::setSleepObserverUs(nullptr, nullptr); }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;
    int blocked() const { return blocked_.load(); }
    uint64_t lastUs() const { return lastUs_.load(); }
    void skip(bool on) { skip_.store(on); }

  private:
    // Returning true lets the sleep go ahead; returning false ends it at once. Sleeps at other
    // sites pass through uncounted, so blocked() tells of channel waits alone. The length is
    // stored before the count goes up, so a test that has seen the new count also reads the length
    // belonging to it.
    static bool observe(SleepSite site, uint64_t us, void* self) {
        auto* me = static_cast<WaitWatch*>(self);
        if (site != SleepSite::ChannelWait) return true;
        me->lastUs_.store(us);
        me->blocked_.fetch_add(1);
        return !me->skip_.load();
    }
    std::atomic<int> blocked_{0};
    std::atomic<uint64_t> lastUs_{0};
    std::atomic<bool> skip_{false};
};

// avWaitEvents on a thread of its own; the thread owns its result.
class Waiter {
  public:
    // The thread holds its own share of the state, so it does not touch the Waiter object itself.
    // The result is stored before done is set, which makes result() valid as soon as endsWithin
    // has returned true.
    Waiter(int avIndex, unsigned events, int timeoutMs = kBoundMs) {
        t_ = std::thread([s = state_, avIndex, events, timeoutMs] {
            s->result.store(avWaitEvents(avIndex, events, timeoutMs));
            s->done.store(true);
        });
    }
    // Joining here also covers a test that leaves early on a failed assertion. With the default
    // time-out the wait gives up after kBoundMs, so a lost wake-up delays the join but does not
    // hang it.
    ~Waiter() { t_.join(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    bool endsWithin(int ms) const {
        return waitFor([this] { return state_->done.load(); }, ms);
    }
    // Reads 0 until the wait has returned, so ask endsWithin first.
    int result() const { return state_->result.load(); }

  private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<int> result{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread t_;
};

// A client record on a scripted session, without threads: the test delivers
// what the receive thread would.
class WaitClient {
  public:
    // Claims the client side of a channel in a table of two records. The other record stays free,
    // which the bad-argument test relies on.
    WaitClient() {
        index = claimRecord(script.sid, kCh, false, &r);
        EXPECT_GE(index, 0);
    }
    // The flag must be set before stopChannel, which would otherwise wait for a thread that does
    // not exist. The receive limit is put back because it belongs to the library, not to the
    // record, and some cases lower it to 2 KB; the call takes kilobytes, hence the division.
    ~WaitClient() {
        r->m_bSureExitThread.store(1);  // no receive thread to wait for
        stopChannel(index, r);
        avClientSetMaxBufSize(kDefaultClientMaxBuf / 1024);
    }
    WaitClient(const WaitClient&) = delete;
    WaitClient& operator=(const WaitClient&) = delete;

    // Feeds the packet to the media handler on the calling thread, so its effects are in place
    // when this returns.
    void media(const std::vector<uint8_t>& pkt) const {
        _doClientAVTrans(*r, pkt.data(), pkt.size());
    }
    void control(const std::vector<uint8_t>& pkt) const {
        _doClientAVCtrl(*r, pkt.data(), pkt.size());
    }
    // Delivers the chunks in the order listed, so {2, 0} arrives out of order and leaves chunk 1
    // missing.
    void frame(uint32_t f, uint32_t size, std::vector<uint16_t> idx) const {
        for (uint16_t i : idx) media(chunk(f, size, i));
    }
    // The buffer is far larger than the frames used here, at most 5000 bytes, so the result
    // reflects the state of the queue and not a lack of room.
    int recv() const {
        std::vector<char> buf(256 * 1024);
        uint32_t frmNo = 0;
        return avRecvFrameData(index, buf.data(), static_cast<int>(buf.size()), nullptr, 0, &frmNo);
    }
    int recv2() const {
        std::vector<char> buf(256 * 1024);
        int actual = 0;
        uint32_t expected = 0;
        uint32_t info = 0;
        uint32_t frmNo = 0;
        return avRecvFrameData2(index, buf.data(), static_cast<int>(buf.size()), &actual, &expected,
                                nullptr, 0, &info, &frmNo);
    }
    int recvAudio() const {
        char buf[1280];
        uint32_t frmNo = 0;
        return avRecvAudioData(index, buf, sizeof buf, nullptr, 0, &frmNo);
    }
    int recvIOCtrl() const {
        uint32_t type = 0;
        char buf[64];
        return avRecvIOCtrl(index, &type, buf, sizeof buf, 0);
    }

    // Declared first and so destroyed last: the script session and the record pointer go while the
    // library is still initialised. The destructor body runs before them all, so stopChannel still
    // finds the table.
    LibraryGuard lib{2};
    ScriptSession script;
    AVInfoPtr r;
    int index = -1;
};

struct EventCase {
    const char* name;
    // Makes the test framework print the case's name; without it a failure would show the raw
    // bytes of the struct.
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
    unsigned events;
    std::function<void(WaitClient&)> before;   // must leave the events not ready
    std::function<void(WaitClient&)> trigger;  // must make them ready
    unsigned ready;                            // what the wait reports
    std::function<int(WaitClient&)> take;      // the receive call the report is about
    int taken;                                 // what it answers
};

constexpr int kFrame = 3000;  // three chunks

// Each case stops one step short of its event in before and supplies that step in trigger. The
// reported events can differ from those asked for: a closed channel shows as AV_EVENT_CLOSED to a
// waiter that asked for frames, and the control message case asks for two events but gets the one
// that happened. Audio frame 1 reads as lost because a new record expects number 0.
std::vector<EventCase> eventCases() {
    const auto none = [](WaitClient&) {};
    return {
        {"WholeFrame", AV_EVENT_FRAME,
         [](WaitClient& c) {
             // Two of the three chunks: the frame is queued but not yet whole.
             c.frame(0, kFrame, {0, 1});
         },
         [](WaitClient& c) { c.frame(0, kFrame, {2}); }, AV_EVENT_FRAME,
         [](WaitClient& c) { return c.recv(); }, kFrame},
        {"FrameCutShortByTheNext", AV_EVENT_FRAME,
         [](WaitClient& c) {
             // Chunk 1 is missing. The start of frame 1 then makes avRecvFrameData give frame 0 up
             // as incomplete.
             c.frame(0, kFrame, {0, 2});
         },
         [](WaitClient& c) { c.frame(1, 10, {0}); }, AV_EVENT_FRAME,
         [](WaitClient& c) { return c.recv(); }, AV_ER_INCOMPLETE_FRAME},
        {"WholeFrameByNumber", AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) {
             // The middle chunk comes last, so the frame becomes whole through a packet that is
             // not its final one.
             c.frame(0, kFrame, {2, 0});
         },
         [](WaitClient& c) { c.frame(0, kFrame, {1}); }, AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) { return c.recv2(); }, kFrame},
        // Frame 0 never comes; the fourth packet of frame 1 settles it as lost.
        {"FrameByNumberLost", AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) {
             c.frame(1, 5000, {0, 1, 2});
         },
         [](WaitClient& c) { c.frame(1, 5000, {3}); }, AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) { return c.recv2(); }, AV_ER_FRAME_LOST},
        {"FrameByNumberGivenUp", AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) {
             // One newer frame is not enough for the reader by number to give up frame 0, unlike
             // the plain reader in the cut-short case above. It takes frame 2 as well.
             c.frame(0, kFrame, {0});
             c.frame(1, 10, {0});
         },
         [](WaitClient& c) { c.frame(2, 10, {0}); }, AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) { return c.recv2(); }, AV_ER_INCOMPLETE_FRAME},
        // Two chunks fill a 2 KB receive limit: the frame can gain nothing more.
        {"FrameByNumberAtTheLimit", AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) {
             // Holds for the whole library until the WaitClient is destroyed, which restores the
             // default.
             avClientSetMaxBufSize(2);
             c.frame(0, 5000, {0});
         },
         [](WaitClient& c) { c.frame(0, 5000, {1}); }, AV_EVENT_FRAME_BY_NUMBER,
         [](WaitClient& c) { return c.recv2(); }, AV_ER_INCOMPLETE_FRAME},
        {"AudioFrame", AV_EVENT_AUDIO, none, [](WaitClient& c) { c.media(audio(0)); },
         AV_EVENT_AUDIO, [](WaitClient& c) { return c.recvAudio(); }, 40},
        {"AudioFrameLost", AV_EVENT_AUDIO, none, [](WaitClient& c) { c.media(audio(1)); },
         AV_EVENT_AUDIO, [](WaitClient& c) { return c.recvAudio(); }, AV_ER_FRAME_LOST},
        {"ControlMessage", AV_EVENT_IOCTRL | AV_EVENT_AUDIO, none,
         [](WaitClient& c) { c.control(message(1)); }, AV_EVENT_IOCTRL,
         [](WaitClient& c) { return c.recvIOCtrl(); }, 8},
        {"ClosedByPeer", AV_EVENT_FRAME, [](WaitClient& c) { c.frame(0, kFrame, {0}); },
         [](WaitClient& c) { markClosing(*c.r, kTransportClosed); }, AV_EVENT_CLOSED,
         [](WaitClient& c) { return c.recv(); }, AV_ER_SESSION_CLOSE_BY_REMOTE},
        {"PeerTimedOut", AV_EVENT_AUDIO, none,
         [](WaitClient& c) { markClosing(*c.r, kTransportRemoteTimeout); }, AV_EVENT_CLOSED,
         [](WaitClient& c) { return c.recvAudio(); }, AV_ER_REMOTE_TIMEOUT},
    };
}

class ChannelEvent : public ::testing::TestWithParam<EventCase> {};

// Runs one case from not ready, through a blocked wait and its wake-up, to the receive call. The
// watch is made before the client, so it sees the channel's waits from the first one and outlives
// the record.
TEST_P(ChannelEvent, WakesItsWaiterAndTheReceiveCallAgrees) {
    const EventCase& c = GetParam();
    WaitWatch watch;
    WaitClient client;
    c.before(client);
    // A zero time-out looks without blocking. It proves that before left nothing ready, so a later
    // wake-up must come from the trigger, and it leaves the watch's count at 0.
    EXPECT_EQ(avWaitEvents(client.index, c.events, 0), AV_ER_WAIT_TIMEOUT) << "ready too early";
    {
        Waiter waiter(client.index, c.events);
        // The trigger must come after the waiter has reached the point of blocking. Fired earlier,
        // the event could be found by the wait's first look and the wake-up would go untested.
        ASSERT_TRUE(waitFor([&] { return watch.blocked() == 1; }, kBoundMs));
        c.trigger(client);
        ASSERT_TRUE(waiter.endsWithin(kBoundMs)) << "the waiter was not woken";
        EXPECT_EQ(waiter.result(), static_cast<int>(c.ready));
    }
    // The waiter has been joined by the end of the inner block, so this call has the record to
    // itself.
    EXPECT_EQ(c.take(client), c.taken);
    AVChannelStats st{};
    st.size = sizeof st;
    ASSERT_EQ(avGetChannelStats(client.index, &st), 0);
    // The earlier look with a zero time-out found nothing and did not block, so it adds to neither
    // count. The waiter adds one to both.
    EXPECT_EQ(st.waitsBlocked, 1u);
    EXPECT_EQ(st.waitsReady, 1u);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Events, ChannelEvent, ::testing::ValuesIn(eventCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The readiness judged for the waits must be the receive calls' own decision, so
// the two cannot drift apart: one record per reader, fed the same packets.
struct QueueCase {
    const char* name;
    std::function<void(WaitClient&)> feed;
};

// Ready means that the receive call would answer something other than AV_ER_NO_DATA_YET, so a lost
// or incomplete frame counts as ready too. The table lists no expected answers, as it is the
// agreement that matters.
TEST(ChannelEventReadiness, MatchesWhatTheFrameReadersDo) {
    const std::vector<QueueCase> cases = {
        {"Empty", [](WaitClient&) {}},
        {"PartOfAFrame",
         [](WaitClient& c) {
             c.frame(0, kFrame, {0, 1});
         }},
        {"WholeFrame",
         [](WaitClient& c) {
             c.frame(0, kFrame, {1, 0, 2});
         }},
        {"PartThenNextFrame",
         [](WaitClient& c) {
             c.frame(0, kFrame, {0});
             c.frame(1, kFrame, {0});
         }},
        {"PartThenTwoFrames",
         [](WaitClient& c) {
             c.frame(0, kFrame, {0});
             c.frame(1, 10, {0});
             c.frame(2, 10, {0});
         }},
        {"FirstFrameMissingThreeQueued",
         [](WaitClient& c) {
             // This case and the next lie on either side of a threshold: the fourth queued packet
             // lets the reader by number report the missing frame 0 as lost.
             c.frame(1, 5000, {0, 1, 2});
         }},
        {"FirstFrameMissingFourQueued",
         [](WaitClient& c) {
             c.frame(1, 5000, {0, 1, 2, 3});
         }},
        {"PartThenUnrelatedFrames",
         [](WaitClient& c) {
             c.frame(0, kFrame, {0});
             c.frame(5, kFrame, {0, 1, 2});
         }},
        {"QueueAtItsLimit",
         [](WaitClient& c) {
             avClientSetMaxBufSize(2);
             // The third chunk arrives when two have already filled the 2 KB limit.
             c.frame(0, 5000, {0, 1, 2});
         }},
        {"LatePacketOfOlderFrame",
         [](WaitClient& c) {
             c.frame(1, kFrame, {0, 1, 2});
             c.frame(0, kFrame, {0});
         }},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A receive call may take packets off the queue, so the second reader needs a record
            // of its own, fed again from the start. For the same reason readiness is read before
            // the receive call.
            WaitClient client;
            c.feed(client);
            const bool ready = (eventsReady(*client.r, AV_EVENT_FRAME) & AV_EVENT_FRAME) != 0;
            EXPECT_EQ(ready, client.recv() != AV_ER_NO_DATA_YET) << "avRecvFrameData";
        }
        {
            WaitClient client;
            c.feed(client);
            const bool ready =
                (eventsReady(*client.r, AV_EVENT_FRAME_BY_NUMBER) & AV_EVENT_FRAME_BY_NUMBER) != 0;
            EXPECT_EQ(ready, client.recv2() != AV_ER_NO_DATA_YET) << "avRecvFrameData2";
        }
    }
}

TEST(ChannelEventWait, TimesOutAndRefusesBadArguments) {
    WaitClient client;
    WaitWatch watch;
    EXPECT_EQ(avWaitEvents(client.index, AV_EVENT_ALL, 0), AV_ER_WAIT_TIMEOUT);
    EXPECT_EQ(watch.blocked(), 0);  // a zero time-out only looks
    // Blocks, unless the millisecond is over before the wait would begin.
    EXPECT_EQ(avWaitEvents(client.index, AV_EVENT_ALL, 1), AV_ER_WAIT_TIMEOUT);
    // Either 0 or 1, as the one-millisecond wait may end before it blocks. The later check
    // therefore compares with this value and not with a fixed number.
    const int blocked = watch.blocked();
    // In virtual time a wait is over at once, and still finds nothing. What is
    // left of the time-out when it blocks: all of it, less what the call took to
    // get there and a turn of the millisecond clock.
    watch.skip(true);
    // An hour is 3,600,000,000 microseconds, more than a signed 32-bit number can hold, so the
    // second round also checks the conversion from milliseconds. Skipping the sleep keeps it from
    // taking an hour.
    for (const uint32_t ms : {30u, 3600u * 1000}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(avWaitEvents(client.index, AV_EVENT_FRAME, static_cast<int>(ms)),
                  AV_ER_WAIT_TIMEOUT);
        const auto tookUs =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
        // For 30 ms, if the call took 200 us in all, the wait must have asked for at least 30000 -
        // 200 - 1000 = 28800 us, and by the next check for no more than 30000.
        EXPECT_GE(watch.lastUs() + tookUs + 1000u, uint64_t{ms} * 1000) << ms;
        EXPECT_LE(watch.lastUs(), uint64_t{ms} * 1000) << ms;
    }
    EXPECT_EQ(watch.blocked(), blocked + 2);
    watch.skip(false);

    struct Bad {
        int index;
        unsigned events;
    };
    // The first three have a good index but no event or one outside the known set. The others have
    // index -1, index 2 just past the table of two, and index 1, a record that is free.
    for (const Bad& b :
         {Bad{client.index, 0}, Bad{client.index, AV_EVENT_ALL + 1}, Bad{client.index, 0x80000000u},
          Bad{-1, AV_EVENT_FRAME}, Bad{2, AV_EVENT_FRAME}, Bad{1, AV_EVENT_FRAME}}) {
        EXPECT_EQ(avWaitEvents(b.index, b.events, 0), AV_ER_INVALID_ARG) << b.index;
        EXPECT_EQ(avGetEventFd(b.index, b.events), AV_ER_INVALID_ARG) << b.index;
    }
}

// Two threads wait on the one descriptor, one with poll and one with epoll; both
// see it readable, and it stays quiet once a look has found nothing ready.
TEST(ChannelEventDescriptor, WorksWithPollAndEpollFromTwoThreads) {
    WaitClient client;
    const int fd = avGetEventFd(client.index, AV_EVENT_FRAME);
    ASSERT_GE(fd, 0);
    // Asking again for the same events hands back the same descriptor instead of opening another.
    EXPECT_EQ(avGetEventFd(client.index, AV_EVENT_FRAME), fd);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    // Without EPOLLET the registration is level-triggered, so epoll keeps reporting the descriptor
    // for as long as it is readable.
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);

    // A zero time-out makes poll look without waiting.
    const auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    // Frames and audio both number from 0 and go up by one per round, so neither reader sees a
    // gap. Repeating the round shows that the descriptor can signal again after it has gone quiet.
    for (uint32_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(readable());
        std::atomic<int> polled{-1};
        std::atomic<int> epolled{-1};
        std::thread byPoll([&] {
            pollfd p{fd, POLLIN, 0};
            polled.store(poll(&p, 1, kBoundMs));
        });
        std::thread byEpoll([&] {
            epoll_event out{};
            epolled.store(epoll_wait(ep, &out, 1, kBoundMs));
        });
        client.frame(f, kFrame, {0, 1});
        EXPECT_FALSE(readable()) << "woken by a chunk, not a frame";
        client.frame(f, kFrame, {2});
        // Both threads are joined before anything looks at the events or takes the frame, so the
        // one that wakes first cannot quiet the descriptor for the other.
        byPoll.join();
        byEpoll.join();
        EXPECT_EQ(polled.load(), 1);
        EXPECT_EQ(epolled.load(), 1);
        // An audio frame is not among the events the descriptor shows.
        client.media(audio(f));
        EXPECT_EQ(avWaitEvents(client.index, AV_EVENT_FRAME, 0), static_cast<int>(AV_EVENT_FRAME));
        EXPECT_TRUE(readable()) << "still ready: the descriptor stays readable";
        EXPECT_EQ(client.recv(), kFrame);
        EXPECT_EQ(client.recv(), AV_ER_NO_DATA_YET);
        // Taking the last frame does not quiet the descriptor. A loop built on poll must therefore
        // expect to be woken with nothing to read, and look with avWaitEvents to clear it, as the
        // next line does.
        EXPECT_TRUE(readable());
        EXPECT_EQ(avWaitEvents(client.index, AV_EVENT_FRAME, 0), AV_ER_WAIT_TIMEOUT);
        EXPECT_EQ(client.recvAudio(), 40);
    }
    EXPECT_FALSE(readable());
    markClosing(*client.r, kTransportClosed);
    EXPECT_TRUE(readable()) << "closing always shows";
    close(ep);
    // Releasing the channel closes the descriptor; the library owns it.
    client.r->m_bSureExitThread.store(1);
    // The WaitClient's destructor will stop the same record once more, so stopChannel has to bear
    // a second call.
    stopChannel(client.index, client.r);
    // F_GETFD fails with -1 on a number that is no longer an open descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(avGetEventFd(client.index, AV_EVENT_FRAME), AV_ER_INVALID_ARG);
}

}  // namespace
}  // namespace vidlane::test
