// Video from avSendFrameData to the frame readers, through the transport: in one
// process with injected loss, duplication and reordering, and between two
// processes over UDP on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "vidlane/vidlane_stats.h"
#include "support/test_support.hpp"


namespace vidlane::test {
namespace {

constexpr uint32_t kFrames = 120;
constexpr uint32_t kTrailer = 12;  // small frames that end the waits for the last real ones
constexpr int kBuf = 64 * 1024;
constexpr int kInfoCap = 256;
constexpr const char* kPeerPortEnv = "VIDLANE_VIDEO_PEER_PORT";

uint32_t frameSize(uint32_t f) {
    return f >= kFrames ? 1 + f % 7 : 1 + (f * 7919u) % 40000u;
}
uint16_t infoSize(uint32_t f) {
    return f % 3 == 0 ? static_cast<uint16_t>(f % 200) : 0;
}
uint8_t frameByte(uint32_t f, size_t o) {
    return static_cast<uint8_t>((f * 13 + o * 5) % 251 + 1);
}

std::vector<uint8_t> joinedFrame(uint32_t f) {
    std::vector<uint8_t> v(size_t{frameSize(f)} + infoSize(f));
    for (size_t o = 0; o < v.size(); ++o) v[o] = frameByte(f, o);
    return v;
}

// Sends every frame; a full queue is waited out, as a camera would drop or wait.
void sendAll(int serv) {
    for (uint32_t f = 0; f < kFrames + kTrailer; ++f) {
        const std::vector<uint8_t> joined = joinedFrame(f);
        const uint16_t info = infoSize(f);
        int result = AV_ER_EXCEED_MAX_SIZE;
        for (int tries = 0; result == AV_ER_EXCEED_MAX_SIZE && tries < 5000; ++tries) {
            result = avSendFrameData(serv, reinterpret_cast<const char*>(joined.data()),
                                     static_cast<int>(frameSize(f)),
                                     info > 0 ? joined.data() + frameSize(f) : nullptr, info);
            if (result == AV_ER_EXCEED_MAX_SIZE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(result == 0 || result == AV_ER_EXCEED_MAX_ALARM)
            << "frame " << f << ": " << result;
    }
}

// What became of each frame number on the reading side.
struct Outcome {
    std::vector<int> delivered = std::vector<int>(kFrames, 0);
    std::vector<int> reported = std::vector<int>(kFrames, 0);  // lost or incomplete
    int handedOut() const {
        return static_cast<int>(std::count(delivered.begin(), delivered.end(), 1));
    }
};

// Reads with avRecvFrameData until a frame beyond the real ones is settled.
// Every frame handed out must be byte-exact and handed out once.
Outcome readComplete(int cli) {
    Outcome out;
    std::vector<uint8_t> buf(kBuf);
    std::vector<uint8_t> info(kInfoCap);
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
        if (r == AV_ER_FRAME_LOST) {
            // Everything from the last settled frame up to f was skipped.
            for (uint32_t g = settled; g < f && g < kFrames; ++g) ++out.reported[g];
            settled = std::max(settled, f);
            continue;
        }
        if (f >= kFrames) {
            settled = kFrames;
            break;
        }
        if (r == AV_ER_INCOMPLETE_FRAME) {
            ++out.reported[f];
        } else {
            EXPECT_EQ(r, static_cast<int>(frameSize(f))) << "frame " << f;
            if (r < 0) break;
            const std::vector<uint8_t> want = joinedFrame(f);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r, want.begin())) << "frame " << f;
            EXPECT_TRUE(std::equal(info.begin(), info.begin() + infoSize(f), want.begin() + r))
                << "frame " << f;
            ++out.delivered[f];
        }
        EXPECT_GE(f, settled) << "frame " << f << " settled twice";
        settled = f + 1;
    }
    return out;
}

// Reads with avRecvFrameData2: a partial frame must hold, chunk by chunk, either
// the exact bytes sent or zeros.
Outcome readByNumber(int cli) {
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
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "frame " << f;
        EXPECT_EQ(infoOut, infoSize(f));
        EXPECT_TRUE(std::equal(info.begin(), info.begin() + infoOut, want.begin() + r));
        ++out.delivered[f];
    }
    return out;
}

void expectEachFrameOnce(const Outcome& o) {
    for (uint32_t f = 0; f < kFrames; ++f) {
        EXPECT_EQ(o.delivered[f] + o.reported[f], 1)
            << "frame " << f << " delivered " << o.delivered[f] << ", reported " << o.reported[f];
    }
}

struct FaultCase {
    const char* name;
    vls_faults faults;
    bool byNumber;
    bool allDelivered;  // the faults cannot cost a frame
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};


class VideoEndToEnd : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VideoEndToEnd, FramesArriveExactOnceOrAreReported) {
    const FaultCase& c = GetParam();
    // Where the faults cannot cost a frame, the receive limit must not either: a
    // reader held up on a loaded machine lets 1 MiB of chunks pile up in a fraction
    // of a second, and the limit then drops chunks that no fault touched. So the
    // limit is lifted above the whole stream for those cases.
    struct Restore {
        ~Restore() { avClientSetMaxBufSize(1024); }
    } restore;
    if (c.allDelivered) avClientSetMaxBufSize(64 * 1024);
    LibraryGuard lib;
    ConnectedChannels ch;
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    ASSERT_EQ(vls_set_faults(ch.pair.server, &c.faults), 0);
    std::thread sender([&] { sendAll(ch.serv); });
    const Outcome o = c.byNumber ? readByNumber(ch.cli) : readComplete(ch.cli);
    sender.join();
    expectEachFrameOnce(o);
    if (c.allDelivered) {
        AVChannelStats st{};
        st.size = sizeof st;
        ASSERT_EQ(avGetChannelStats(ch.cli, &st), 0);
        EXPECT_EQ(st.droppedQueueFull, 0u);
        for (const int sid : {ch.pair.server, ch.pair.client}) {
            vls_stats link{};
            ASSERT_EQ(vls_get_stats(sid, &link), 0);
            EXPECT_EQ(link.dropped_full, 0u) << "the transport's own queue overflowed";
        }
        EXPECT_EQ(o.handedOut(), static_cast<int>(kFrames));
    }
    EXPECT_GT(o.handedOut(), 0);
}

constexpr vls_faults kClean{1, 0, 0, 0, 0, 0};
constexpr vls_faults kLoss{2, 0.02, 0, 0, 0, 0};
constexpr vls_faults kDup{3, 0, 0.1, 0, 0, 0};
constexpr vls_faults kReorder{4, 0, 0, 0.05, 0, 0};
constexpr vls_faults kAll{5, 0.02, 0.05, 0.05, 0, 0};

INSTANTIATE_TEST_SUITE_P(Faults, VideoEndToEnd,
                         ::testing::Values(FaultCase{"CleanComplete", kClean, false, true},
                                           FaultCase{"LossComplete", kLoss, false, false},
                                           FaultCase{"DuplicationComplete", kDup, false, true},
                                           FaultCase{"ReorderComplete", kReorder, false, false},
                                           FaultCase{"AllFaultsComplete", kAll, false, false},
                                           FaultCase{"CleanByNumber", kClean, true, true},
                                           FaultCase{"LossByNumber", kLoss, true, false},
                                           FaultCase{"DuplicationByNumber", kDup, true, false},
                                           FaultCase{"ReorderByNumber", kReorder, true, false},
                                           FaultCase{"AllFaultsByNumber", kAll, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Thousands of one-packet frames with every fifth packet held back behind the
// next, read by number: reordering leaves later frames queued while a frame's own
// packet is on its way, so the reader keeps deciding with packets arriving.
TEST(VideoReorderSoak, ByNumberNeverHandsOutAFrameEmpty) {
    constexpr uint32_t kSoakFrames = 5000;
    constexpr uint32_t kSize = 100;
    const auto byte = [](uint32_t f, size_t o) {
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
        for (uint32_t f = 0; f < kSoakFrames + kTrailer; ++f) {
            for (size_t o = 0; o < kSize; ++o) frame[o] = byte(f, o);
            const int r = avSendFrameData(ch.serv, frame.data(), kSize, nullptr, 0);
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
        ++settled[f];
        if (r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME) {
            ++reported;
            continue;
        }
        ASSERT_GE(r, 0) << "frame " << f;
        if (r == 0) {
            ++empty;
        } else {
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
TEST(VideoReceiveLimit, FrameLargerThanTheLimitDoesNotStallTheReader) {
    constexpr uint32_t kBig = 1200 * 1024;
    constexpr uint32_t kSmallFrames = 300;
    LibraryGuard lib;
    ConnectedChannels ch;
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::vector<char> big(kBig, 'b');
        ASSERT_EQ(avSendFrameData(ch.serv, big.data(), static_cast<int>(kBig), nullptr, 0), 0);
        const char small[16] = "small frame";
        for (uint32_t f = 1; f <= kSmallFrames && !stop.load(); ++f) {
            const int r = avSendFrameData(ch.serv, small, sizeof small, nullptr, 0);
            ASSERT_TRUE(r == 0 || r == AV_ER_EXCEED_MAX_ALARM || r == AV_ER_EXCEED_MAX_SIZE) << r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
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
        ASSERT_EQ(f, next) << "frame numbers must be settled one after the other";
        ++next;
        if (f == 0) bigResult = r;
        if (r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME) {
            ++reported;
            continue;
        }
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
    EXPECT_EQ(bigResult, AV_ER_INCOMPLETE_FRAME);
    EXPECT_GT(delivered, 0u) << "no frame came after the one larger than the limit";
}

// The camera side of the UDP test, run in the second process.
TEST(VideoUdpPeer, ServesFramesUntilClosed) {
    const char* port = std::getenv(kPeerPortEnv);
    if (port == nullptr) GTEST_SKIP() << "runs only as the peer of VideoUdp";
    LibraryGuard lib;
    int sid = -1;
    ASSERT_EQ(
        vls_udp_connect("127.0.0.1", static_cast<unsigned short>(std::atoi(port)), 5000, &sid), 0);
    const int serv = avServStart(sid, "admin", "pw", 10, 7, 0);
    ASSERT_GE(serv, 0);
    sendAll(serv);
    const AVInfoPtr r = usedRecordAt(serv);
    ASSERT_TRUE(r);
    EXPECT_TRUE(waitFor([&] { return r->exiting() || AVInfo::isSet(r->m_bRemoteTimeout); }, 30000));
    avServStop(serv);
    vls_close(sid);
}

TEST(VideoUdp, CleanLinkBetweenTwoProcessesDeliversEveryFrame) {
    int listener = -1;
    unsigned short port = 0;
    ASSERT_EQ(vls_udp_listener_open("127.0.0.1", 0, &listener, &port), 0);
    const int pid = spawnSelf(VIDLANE_INTEGRATION_EXE, "VideoUdpPeer.ServesFramesUntilClosed",
                              {std::string(kPeerPortEnv) + "=" + std::to_string(port)});
    ASSERT_GT(pid, 0);

    int sid = -1;
    EXPECT_EQ(vls_udp_accept(listener, 10000, &sid), 0);
    if (sid >= 0) {
        LibraryGuard lib;
        uint32_t tag = 0;
        const int cli = avClientStart(sid, "admin", "pw", 10, &tag, 0);
        EXPECT_GE(cli, 0);
        if (cli >= 0) {
            const Outcome o = readComplete(cli);
            expectEachFrameOnce(o);
            EXPECT_EQ(o.handedOut(), static_cast<int>(kFrames));
            avClientStop(cli);
        }
        vls_close(sid);
    }
    vls_udp_listener_close(listener);

    EXPECT_TRUE(peerSucceeded(pid)) << "camera peer failed";
}

}  // namespace
}  // namespace vidlane::test
