// Video from avSendFrameData to the frame readers over each kind of link (a pair
// and UDP in one process, UDP between two processes), with injected loss,
// duplication and reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel_table.hpp"
#include "vidlane/vidlane_stats.h"
#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "support/test_support.hpp"
namespace vidlane::test {
namespace {

using stream::frameSize;
using stream::infoSize;
using stream::joinedFrame;
using stream::kFrames;
using stream::kTrailer;

// In readByNumber this buffer takes a frame with its info joined on behind, so both together must
// fit in it.
constexpr int kBuf = 64 * 1024;
constexpr int kInfoCap = 256;

// Returns void because ASSERT_EQ needs that, and a failure leaves just this function, not the test
// that called it. The frame number that sendVideo fills in is used for the failure message.
void sendAll(int serv) {
    uint32_t frame = 0;
    const int r = stream::sendVideo(serv, &frame);
    ASSERT_EQ(r, 0) << "frame " << frame;
}

// What became of each frame number on the reading side.
struct Outcome {
    // Both vectors count instead of flagging, so a frame settled twice shows up as 2. Indexes must
    // stay below kFrames, which the readers check before they touch an entry.
    std::vector<int> delivered = std::vector<int>(kFrames, 0);
    std::vector<int> reported = std::vector<int>(kFrames, 0);  // lost or incomplete
    int handedOut() const {
        // Counts the entries equal to exactly 1, so a frame delivered twice does not pass as a
        // good one.
        return static_cast<int>(std::count(delivered.begin(), delivered.end(), 1));
    }
};

// Reads with avRecvFrameData until a frame beyond the real ones is settled.
// Every frame handed out must be byte-exact and handed out once.
Outcome readComplete(int cli) {
    Outcome out;
    std::vector<uint8_t> buf(kBuf);
    std::vector<uint8_t> info(kInfoCap);
    // It only moves forward, and the loop ends once it reaches kFrames. Frames at or past kFrames
    // are sent as a trailer, so that losses at the very end of the real ones still come to light.
    uint32_t settled = 0;  // frames below this are accounted for
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (settled < kFrames) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out with frames from " << settled << " unsettled";
            break;
        }
        uint32_t f = 0;
        const int r = avRecvFrameData(cli, reinterpret_cast<char*>(buf.data()), kBuf,
                                      reinterpret_cast<char*>(info.data()), kInfoCap, &f);
        if (r == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Here f is an exclusive bound: the frame it names is still to come. With settled at 5 and
        // f at 8, frames 5, 6 and 7 are reported, settled becomes 8, and frame 8 may then be
        // delivered without counting as a repeat. The bound on kFrames keeps trailer numbers out
        // of the vector.
        if (r == AV_ER_FRAME_LOST) {
            // Everything from the last settled frame up to f was skipped.
            for (uint32_t g = settled; g < f && g < kFrames; ++g) ++out.reported[g];
            settled = std::max(settled, f);
            continue;
        }
        // Must come before the counters are indexed. A trailer frame, whole or not, proves that no
        // real frame is outstanding.
        if (f >= kFrames) {
            settled = kFrames;
            break;
        }
        if (r == AV_ER_INCOMPLETE_FRAME) {
            ++out.reported[f];
        } else {
            EXPECT_EQ(r, static_cast<int>(frameSize(f))) << "frame " << f;
            // EXPECT_EQ lets the test go on, so a negative result has to leave here, before r is
            // used as a length and an iterator offset.
            if (r < 0) break;
            const std::vector<uint8_t> want = joinedFrame(f);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r, want.begin())) << "frame " << f;
            // joinedFrame holds the frame's bytes followed by its info, so the expected info
            // starts r bytes in.
            EXPECT_TRUE(std::equal(info.begin(), info.begin() + infoSize(f), want.begin() + r))
                << "frame " << f;
            ++out.delivered[f];
        }
        // Numbers must rise: with settled at 6, a second result for frame 5 fails. A jump ahead
        // without a loss report passes here, but leaves the skipped frames with both counters at
        // 0, which expectEachFrameOnce catches.
        EXPECT_GE(f, settled) << "frame " << f << " settled twice";
        settled = f + 1;
    }
    return out;
}

// Reads with avRecvFrameData2: a partial frame must hold, chunk by chunk, either
// the exact bytes sent or zeros.
Outcome readByNumber(int cli) {
    // No running mark is needed here, unlike in readComplete: each result settles just the one
    // frame named in f, a lost one included, so gaps and repeats are left for expectEachFrameOnce
    // to find.
    Outcome out;
    std::vector<uint8_t> buf(kBuf);
    std::vector<uint8_t> info(kInfoCap);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out";
            break;
        }
        int actual = 0;
        uint32_t expected = 0, infoOut = 0, f = 0;
        const int r =
            avRecvFrameData2(cli, reinterpret_cast<char*>(buf.data()), kBuf, &actual, &expected,
                             reinterpret_cast<char*>(info.data()), kInfoCap, &infoOut, &f);
        if (r == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Tested before the loss case, because a lost trailer frame ends the run too and its
        // number would index past the end of reported.
        if (f >= kFrames) break;
        if (r == AV_ER_FRAME_LOST) {
            ++out.reported[f];
            continue;
        }
        const std::vector<uint8_t> want = joinedFrame(f);
        EXPECT_EQ(expected, frameSize(f));
        if (r == AV_ER_INCOMPLETE_FRAME) {
            ++out.reported[f];
            EXPECT_LE(static_cast<size_t>(actual), want.size());
            // Compares in steps of 1024 bytes, the last one shorter: 2500 bytes give 0-1023,
            // 1024-2047 and 2048-2499. A step that is partly filled fails. As buf is reused, bytes
            // left from an earlier frame fail too, so holes must really have been zeroed.
            for (size_t c = 0; c * 1024 < want.size(); ++c) {
                const size_t end = std::min(want.size(), (c + 1) * 1024);
                const bool zero = std::all_of(buf.begin() + c * 1024, buf.begin() + end,
                                              [](uint8_t b) { return b == 0; });
                const bool exact =
                    std::equal(buf.begin() + c * 1024, buf.begin() + end, want.begin() + c * 1024);
                EXPECT_TRUE(zero || exact) << "frame " << f << " chunk " << c;
            }
            continue;
        }
        EXPECT_EQ(r, static_cast<int>(frameSize(f))) << "frame " << f;
        if (r < 0) break;
        // The whole of want is compared, not just r bytes: this call leaves the info behind the
        // frame in buf as well as in the separate info buffer, which is checked below.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "frame " << f;
        EXPECT_EQ(infoOut, infoSize(f));
        EXPECT_TRUE(std::equal(info.begin(), info.begin() + infoOut, want.begin() + r));
        ++out.delivered[f];
    }
    return out;
}

void expectEachFrameOnce(const Outcome& o) {
    for (uint32_t f = 0; f < kFrames; ++f) {
        // The sum has to be exactly 1. A 0 means the frame vanished without a word; a 2 means it
        // was settled twice, or both delivered and reported.
        EXPECT_EQ(o.delivered[f] + o.reported[f], 1)
            << "frame " << f << " delivered " << o.delivered[f] << ", reported " << o.reported[f];
    }
}

struct FaultCase {
    const char* name;
    vls_faults faults;
    // Selects the reader: readByNumber when true, readComplete when false.
    bool byNumber;
    bool allDelivered;  // the faults cannot cost a frame
};

class VideoEndToEnd : public ::testing::TestWithParam<std::tuple<LinkKind, FaultCase>> {};

// The camera sends with faults on its writes; the viewer reads here.
TEST_P(VideoEndToEnd, FramesArriveExactOnceOrAreReported) {
    const LinkKind kind = std::get<0>(GetParam());
    VIDLANE_SKIP_UNSEALABLE(kind);
    const FaultCase& c = std::get<1>(GetParam());
    // Where the faults cannot cost a frame, the receive limit must not either: a
    // reader held up on a loaded machine lets 1 MiB of chunks pile up in a fraction
    // of a second, and the limit then drops chunks that no fault touched. So the
    // limit is lifted above the whole stream for those cases.
    struct Restore {
        // Runs on every way out, failed assertions included, so the raised limit cannot carry over
        // into later tests. Being declared before the library guard, it is destroyed after it. The
        // value 1024 stands for 1 MiB, so the 64 * 1024 below is 64 MiB.
        ~Restore() { avClientSetMaxBufSize(1024); }
    } restore;
    if (c.allDelivered) avClientSetMaxBufSize(64 * 1024);
    LibraryGuard lib;
    // Exactly one of these two gets set, and later code tests them to tell the cases apart.
    // Declared after the library guard, they are destroyed before it.
    std::unique_ptr<ConnectedChannels> local;
    std::unique_ptr<ProcessLink> remote;
    int cli = -1;
    std::vector<int> sids;  // this process's sessions
    if (isProcess(kind)) {
        remote = std::make_unique<ProcessLink>(isSealed(kind));
        ASSERT_TRUE(remote->ok());
        // The two ends have to start at the same time, so the peer's command runs on a thread of
        // its own while this one connects. The join comes before the assertion, since leaving the
        // test with a joinable thread would end the process.
        std::thread server([&] { remote->peer.call("server admin pw 10 4660 0"); });
        cli = avClientStart(remote->sid, "admin", "pw", 10, nullptr, 0);
        server.join();
        ASSERT_GE(cli, 0);
        const vls_faults& f = c.faults;
        // Sent once the channel is up, so that connecting is not subject to the faults. The peer
        // takes the values in this order: seed, loss, duplicate, reorder.
        ASSERT_TRUE(remote->peer.call("faults " + std::to_string(f.seed) + " " +
                                      std::to_string(f.loss) + " " + std::to_string(f.duplicate) +
                                      " " + std::to_string(f.reorder)));
        // The peer's session cannot be queried from here, so the statistics checks below cover the
        // viewer's end alone in this case, and both ends otherwise.
        sids = {remote->sid};
    } else {
        local = std::make_unique<ConnectedChannels>(kind);
        ASSERT_GE(local->serv, 0);
        ASSERT_GE(local->cli, 0);
        ASSERT_EQ(vls_set_faults(local->pair.server, &c.faults), 0);
        cli = local->cli;
        sids = {local->pair.server, local->pair.client};
    }
    std::vector<long> sent;
    // Sending runs beside the reading, so that the receive queue is drained while it fills. In the
    // two-process case the peer answers with two numbers, the send result and the frame it stopped
    // at.
    std::thread sender([&] {
        if (remote) {
            remote->peer.call("video 0", &sent, 60000);
        } else {
            sendAll(local->serv);
        }
    });
    const Outcome o = c.byNumber ? readByNumber(cli) : readComplete(cli);
    // Joined before any assertion can return from the test, and before the counters are read.
    sender.join();
    if (remote) {
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], 0) << "the peer's frame " << sent[1];
    }
    expectEachFrameOnce(o);
    if (c.allDelivered) {
        // The overflow counters are checked ahead of the delivery count, so that a frame missing
        // because a queue filled up is told apart from one lost some other way.
        AVChannelStats st{};
        st.size = sizeof st;
        ASSERT_EQ(avGetChannelStats(cli, &st), 0);
        EXPECT_EQ(st.droppedQueueFull, 0u);
        for (const int sid : sids) {
            vls_stats link{};
            ASSERT_EQ(vls_get_stats(sid, &link), 0);
            EXPECT_EQ(link.dropped_full, 0u) << "the transport's own queue overflowed";
        }
        EXPECT_EQ(o.handedOut(), static_cast<int>(kFrames));
    }
    EXPECT_GT(o.handedOut(), 0);
    // The faults act on a sealed link as on a plain one, and every copy they make
    // is sealed on its own: nothing fails authentication or looks replayed.
    for (const int sid : sids) {
        vls_crypto_stats crypto{};
        ASSERT_EQ(vls_get_crypto_stats(sid, &crypto), 0);
        EXPECT_EQ(crypto.encrypted, isSealed(kind) ? 1 : 0);
        EXPECT_EQ(crypto.opened > 0, isSealed(kind));
        EXPECT_EQ(crypto.dropped_forged, 0u);
        EXPECT_EQ(crypto.dropped_replayed, 0u);
    }
    if (local) {
        // Each counter must be above zero exactly when its rate is. That catches a case whose
        // faults never took effect, which would otherwise pass as a clean run.
        vls_stats sender{};
        ASSERT_EQ(vls_get_stats(local->pair.server, &sender), 0);
        EXPECT_EQ(sender.dropped_loss > 0, c.faults.loss > 0);
        EXPECT_EQ(sender.duplicated > 0, c.faults.duplicate > 0);
        EXPECT_EQ(sender.reordered > 0, c.faults.reorder > 0);
    }
    if (remote) {
        avClientStop(cli);
        EXPECT_TRUE(remote->peer.call("stop 0"));
    }
}

// The fields run seed, loss, duplicate, reorder, with the last two left at zero. Rates are
// fractions of packets, so 0.02 is about one in fifty.
constexpr vls_faults kClean{1, 0, 0, 0, 0, 0};
constexpr vls_faults kLoss{2, 0.02, 0, 0, 0, 0};
constexpr vls_faults kDup{3, 0, 0.1, 0, 0, 0};
constexpr vls_faults kReorder{4, 0, 0, 0.05, 0, 0};
constexpr vls_faults kAll{5, 0.02, 0.05, 0.05, 0, 0};

// Crosses every link kind with ten cases, five fault sets for each of the two readers. Where
// allDelivered is false, frames may be reported, but at least one must still be handed out. The
// generator joins link and case names with an underscore, and the results must be unique.
INSTANTIATE_TEST_SUITE_P(Faults, VideoEndToEnd, ::testing::Combine(::testing::ValuesIn(allLinksSealed()),
                         ::testing::Values(FaultCase{"CleanComplete", kClean, false, true},
                                           FaultCase{"LossComplete", kLoss, false, false},
                                           FaultCase{"DuplicationComplete", kDup, false, true},
                                           FaultCase{"ReorderComplete", kReorder, false, false},
                                           FaultCase{"AllFaultsComplete", kAll, false, false},
                                           FaultCase{"CleanByNumber", kClean, true, true},
                                           FaultCase{"LossByNumber", kLoss, true, false},
                                           FaultCase{"DuplicationByNumber", kDup, true, false},
                                           FaultCase{"ReorderByNumber", kReorder, true, false},
                                           FaultCase{"AllFaultsByNumber", kAll, true, false})),
                         [](const auto& info) {
                             return std::string(linkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Thousands of one-packet frames with every fifth packet held back behind the
// next, read by number: reordering leaves later frames queued while a frame's own
// packet is on its way, so the reader keeps deciding with packets arriving.
TEST(VideoReorderSoak, ByNumberNeverHandsOutAFrameEmpty) {
    constexpr uint32_t kSoakFrames = 5000;
    constexpr uint32_t kSize = 100;
    const auto byte = [](uint32_t f, size_t o) {
        // Values run from 1 to 251, never 0, so a zeroed byte cannot pass for a sent one. Frame 2
        // at offset 10 gives (58 + 30) % 251 + 1 = 89. Neighbouring frames differ at every offset,
        // so one handed out under the other's number is noticed.
        return static_cast<char>((f * 29 + o * 3) % 251 + 1);
    };
    LibraryGuard lib;
    ConnectedChannels ch;
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    const vls_faults reorder{6, 0, 0, 0.2, 0, 0};
    ASSERT_EQ(vls_set_faults(ch.pair.server, &reorder), 0);
    std::thread sender([&] {
        std::vector<char> frame(kSize);
        // The extra kTrailer frames give the reader a number past the real ones, which is what
        // ends its loop.
        for (uint32_t f = 0; f < kSoakFrames + kTrailer; ++f) {
            for (size_t o = 0; o < kSize; ++o) frame[o] = byte(f, o);
            const int r = avSendFrameData(ch.serv, frame.data(), kSize, nullptr, 0);
            // The alarm result is accepted, but the frame must still have used up its number,
            // because the reader works out the expected bytes from the number it receives.
            ASSERT_TRUE(r == 0 || r == AV_ER_EXCEED_MAX_ALARM) << "frame " << f << ": " << r;
        }
    });
    std::vector<int> settled(kSoakFrames, 0);
    uint32_t delivered = 0, reported = 0, empty = 0, wrong = 0;
    std::vector<char> buf(kSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out";
            break;
        }
        int actual = 0;
        uint32_t expected = 0, infoOut = 0, f = 0;
        const int r = avRecvFrameData2(ch.cli, buf.data(), kSize, &actual, &expected, nullptr, 0,
                                       &infoOut, &f);
        if (r == AV_ER_NO_DATA_YET) {
            std::this_thread::yield();  // polls hard: the race needs a reader deciding all the time
            continue;
        }
        if (f >= kSoakFrames) break;
        // Counted for every outcome, after the bound check that keeps the index valid.
        ++settled[f];
        if (r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME) {
            ++reported;
            continue;
        }
        ASSERT_GE(r, 0) << "frame " << f;
        // This is the outcome the test hunts for. It is counted rather than asserted, so the run
        // goes on and the totals show how often it happened. Such frames are included in delivered
        // as well.
        if (r == 0) {
            ++empty;
        } else {
            // The sizes are compared first, so that bytes left over from an earlier frame cannot
            // make a short one look right. The loop stops at the first mismatch.
            bool exact = r == static_cast<int>(kSize) && expected == kSize;
            for (size_t o = 0; exact && o < kSize; ++o) exact = buf[o] == byte(f, o);
            if (!exact) ++wrong;
        }
        ++delivered;
    }
    sender.join();
    std::printf("reorder soak: %u delivered (%u empty, %u wrong), %u reported\n", delivered,
                empty, wrong, reported);
    EXPECT_EQ(empty, 0u) << "frames handed out as a success with no bytes";
    EXPECT_EQ(wrong, 0u);
    for (uint32_t f = 0; f < kSoakFrames; ++f) {
        ASSERT_EQ(settled[f], 1) << "frame " << f << " settled " << settled[f] << " times";
    }
}

// A frame larger than the default receive limit, then small frames: the queue
// fills with the big frame's chunks and drops the rest, so the reader must give
// that frame up for the small ones to flow.
class VideoReceiveLimit : public ::testing::TestWithParam<LinkKind> {};

TEST_P(VideoReceiveLimit, FrameLargerThanTheLimitDoesNotStallTheReader) {
    // 1,228,800 bytes against a default limit of 1 MiB, or 1,048,576, so the frame cannot fit in
    // the queue whole.
    constexpr uint32_t kBig = 1200 * 1024;
    constexpr uint32_t kSmallFrames = 300;
    LibraryGuard lib;
    ConnectedChannels ch(GetParam());
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    // Lets the reader end the sending early once it has its answer. Left alone, the small frames
    // go on for at least 300 x 5 ms = 1.5 s, which keeps data arriving while the big frame is
    // being given up.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::vector<char> big(kBig, 'b');
        ASSERT_EQ(avSendFrameData(ch.serv, big.data(), static_cast<int>(kBig), nullptr, 0), 0);
        const char small[16] = "small frame";
        for (uint32_t f = 1; f <= kSmallFrames && !stop.load(); ++f) {
            const int r = avSendFrameData(ch.serv, small, sizeof small, nullptr, 0);
            // Refusals for size are tolerated here, as the queues may still be full of the big
            // frame. The reader checks only that numbers follow one another, not which send they
            // came from.
            ASSERT_TRUE(r == 0 || r == AV_ER_EXCEED_MAX_ALARM || r == AV_ER_EXCEED_MAX_SIZE) << r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Large enough for the whole big frame, so an incomplete result cannot be blamed on the
    // reader's buffer.
    std::vector<char> buf(kBig);
    uint32_t delivered = 0, reported = 0, next = 0;
    int bigResult = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (delivered == 0 && std::chrono::steady_clock::now() < deadline) {
        int actual = 0;
        uint32_t expected = 0, infoOut = 0, f = 0;
        const int r = avRecvFrameData2(ch.cli, buf.data(), static_cast<int>(kBig), &actual,
                                       &expected, nullptr, 0, &infoOut, &f);
        if (r == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Lost and incomplete frames count as well, so the sequence has to be 0, 1, 2 and so on
        // without a gap, starting with the big frame.
        ASSERT_EQ(f, next) << "frame numbers must be settled one after the other";
        ++next;
        if (f == 0) bigResult = r;
        if (r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME) {
            ++reported;
            continue;
        }
        // The sender passes sizeof small, so 16 is the full array with its zero padding, not the
        // length of the text. A big frame handed out as a success would fail here too.
        ASSERT_EQ(r, 16) << "frame " << f;
        ++delivered;
    }
    stop.store(true);
    sender.join();
    AVChannelStats st{};
    st.size = sizeof st;
    ASSERT_EQ(avGetChannelStats(ch.cli, &st), 0);
    std::printf("after the big frame: %u small frames delivered, %u reported, %llu dropped full\n",
                delivered, reported, static_cast<unsigned long long>(st.droppedQueueFull));
    // Incomplete rather than lost, because part of its chunks did get into the queue. If frame 0
    // was never settled, bigResult is still 0 and this fails.
    EXPECT_EQ(bigResult, AV_ER_INCOMPLETE_FRAME);
    EXPECT_GT(delivered, 0u) << "no frame came after the one larger than the limit";
}

INSTANTIATE_TEST_SUITE_P(Links, VideoReceiveLimit, ::testing::ValuesIn(localLinks()),
                         [](const auto& info) { return std::string(linkName(info.param)); });

}  // namespace
}  // namespace vidlane::test
