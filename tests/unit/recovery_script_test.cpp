// Chunk recovery against scripted peers: the login agreement in every pairing
// with the exact bytes an original peer sees, the viewer's requests (gaps, repeats,
// a missing tail, a missing frame, none after the deadline), the camera's answers
// (the same packets, ahead of new ones, within the resend share of the pacing).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "support/test_support.hpp"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"

namespace vidlane::test {
namespace {

constexpr uint8_t kCh = 2;
constexpr uint32_t kTag = 0xABCD;
constexpr int kNoChoice = -2;  // no avPresetChannelRecovery before the start

std::vector<uint8_t> loginRequest(bool offer) {
    std::vector<uint8_t> p = header(0, 0, 0, 0, 0, 0, 0);
    if (offer) {
        p[18] = 0x56;
        p[19] = 0x01;
    }
    return p;
}

// What a server of the original protocol answers: the request's header copied,
// opcode 1, its value, payload 8 with the result.
std::vector<uint8_t> echoResponse(const std::vector<uint8_t>& req, uint32_t tag, uint8_t result) {
    std::vector<uint8_t> p(req.begin(), req.begin() + 24);
    p[1] = 1;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
    p[16] = 8;
    p[17] = 0;
    p.push_back(result);
    p.resize(32, 0);
    return p;
}

std::vector<uint8_t> agreeingResponse(const std::vector<uint8_t>& req) {
    std::vector<uint8_t> p = echoResponse(req, kTag, 0);
    p[20] = 0x56;
    p[21] = 0x01;
    return p;
}

// Chunk idx of a frame of frmSize data bytes, each byte f + offset.
std::vector<uint8_t> chunk(uint32_t f, uint32_t frmSize, uint16_t idx) {
    const uint32_t off = idx * 1024u;
    const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(1024, frmSize - off));
    Bytes b = header(1, 3, f, frmSize, idx, 0, len);
    for (uint32_t i = 0; i < len; ++i) b.u8(static_cast<uint8_t>(f + off + i));
    return b;
}

std::vector<uint8_t> resent(std::vector<uint8_t> pkt, uint32_t reqNo) {
    pkt[18] = 0x52;
    for (int i = 0; i < 4; ++i) pkt[19 + i] = static_cast<uint8_t>(reqNo >> (8 * i));
    return pkt;
}

std::vector<uint8_t> pacingMarked(std::vector<uint8_t> pkt, uint16_t pauseMs) {
    pkt[18] = 0x50;
    pkt[19] = static_cast<uint8_t>(pauseMs);
    pkt[20] = static_cast<uint8_t>(pauseMs >> 8);
    return pkt;
}

// A chunk request; budgetMs in bytes 18-19 (0: not told).
std::vector<uint8_t> chunkRequest(uint32_t reqNo,
                                  const std::vector<std::array<uint32_t, 3>>& ranges,
                                  uint16_t budgetMs = 0) {
    Bytes b = header(0, 0x30, reqNo, 0, 0, 0, static_cast<uint16_t>(8 * ranges.size()));
    for (const auto& r : ranges) {
        b.u32(r[0]).u16(static_cast<uint16_t>(r[1])).u16(static_cast<uint16_t>(r[2]));
    }
    b.b[18] = static_cast<uint8_t>(budgetMs);
    b.b[19] = static_cast<uint8_t>(budgetMs >> 8);
    return b;
}

// What a viewer with a 2000 ms budget asks, its budget told.
std::vector<uint8_t> viewerRequest(uint32_t reqNo,
                                   const std::vector<std::array<uint32_t, 3>>& ranges) {
    return chunkRequest(reqNo, ranges, 2000);
}

AVChannelStats statsOf(int avIndex) {
    AVChannelStats s{};
    s.size = sizeof s;
    EXPECT_EQ(avGetChannelStats(avIndex, &s), 0);
    return s;
}

// The library as viewer, logged in to a scripted server that answers `response`.
struct ScriptedServer {
    ScriptSession peer;
    int cli = -1;
    std::vector<uint8_t> request;
    explicit ScriptedServer(bool agree, int choice = kNoChoice) : agree_(agree) {
        if (choice != kNoChoice) EXPECT_EQ(avPresetChannelRecovery(peer.sid, kCh, choice), 0);
        start();
    }
    // Logs the viewer in (again, after stop).
    void start() {
        auto started = std::async(std::launch::async, [&] {
            return avClientStart(peer.sid, nullptr, nullptr, 5, nullptr, kCh);
        });
        request = peer.take();
        peer.inject(kCh, agree_ ? agreeingResponse(request) : echoResponse(request, kTag, 0));
        cli = started.get();
        if (cli >= 0) base = statsOf(cli).packetsReceived;
    }
    void stop() {
        if (cli >= 0) avClientStop(cli);
        cli = -1;
    }
    uint64_t base = 0;
    bool agree_;
    ~ScriptedServer() { stop(); }
    void inject(const std::vector<uint8_t>& p) const { peer.inject(kCh, p); }
    // Waits until the receive thread has read n packets in all.
    bool received(uint64_t n) const {
        return waitFor([&] { return statsOf(cli).packetsReceived >= base + n; });
    }
};

struct Frame2 {
    int rc = 0;
    int actual = 0;
    std::vector<uint8_t> buf;
};
Frame2 readByNumber(int cli, int cap = 16384) {
    Frame2 f;
    f.buf.resize(static_cast<size_t>(cap));
    uint32_t expected = 0;
    uint32_t info = 0;
    uint32_t frmNo = 0;
    f.rc = avRecvFrameData2(cli, reinterpret_cast<char*>(f.buf.data()), cap, &f.actual, &expected,
                            nullptr, 0, &info, &frmNo);
    return f;
}

// The ranges of a chunk request the library wrote.
std::vector<ChunkRange> rangesOf(const std::vector<uint8_t>& req) {
    std::vector<ChunkRange> out;
    if (req.size() < 24 || req[1] != 0x30) return out;
    for (size_t i = 0; i < chunkRequestCount(req.data(), req.size()); ++i) {
        out.push_back(chunkRequestEntry(req.data(), i));
    }
    return out;
}

// --- agreement ---------------------------------------------------------------

struct PairingCase {
    const char* name;
    bool serverAgrees;  // a new server; else one of the original protocol, echoing
    int expectAgreed;
    int byDefault = 1;       // avSetRecoveryDefault
    int choice = kNoChoice;  // avPresetChannelRecovery for this channel
    bool expectOffer = true;
};
void PrintTo(const PairingCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryViewerPairing : public ::testing::TestWithParam<PairingCase> {};

// A new viewer offers, unless recovery is off for its channel (then the request
// is the original one, bit for bit); only an answer in bytes 20-21 to an offer
// counts, never the echo. Without agreement the viewer asks for nothing and the
// frames-by-number rules of the original protocol stand.
TEST_P(RecoveryViewerPairing, AgreesOnlyOnAnAnswer) {
    const PairingCase& c = GetParam();
    RecoveryDefaultGuard byDefault(c.byDefault);
    LibraryGuard lib;
    ScriptedServer s(c.serverAgrees, c.choice);
    ASSERT_EQ(s.cli, 0);
    EXPECT_EQ(s.request, loginRequest(c.expectOffer));
    int enabled = -1;
    int agreed = -1;
    ASSERT_EQ(avGetChannelRecovery(s.cli, &enabled, &agreed), 0);
    EXPECT_EQ(enabled, c.expectOffer ? 1 : 0);
    EXPECT_EQ(agreed, c.expectAgreed);
    if (c.expectAgreed != 0) return;

    // Frame 0 of 3 chunks misses chunk 1; frame 1 follows whole.
    s.inject(chunk(0, 3000, 0));
    s.inject(chunk(0, 3000, 2));
    s.inject(chunk(1, 100, 0));
    ASSERT_TRUE(s.received(3));
    EXPECT_EQ(readByNumber(s.cli).rc, AV_ER_NO_DATA_YET);
    s.inject(chunk(2, 100, 0));
    ASSERT_TRUE(s.received(4));
    EXPECT_EQ(readByNumber(s.cli).rc, AV_ER_INCOMPLETE_FRAME);
    EXPECT_TRUE(s.peer.take(100).empty()) << "asked an original server for chunks";
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, RecoveryViewerPairing,
    ::testing::Values(PairingCase{"NewServer", true, 1},
                      PairingCase{"EchoingOriginalServer", false, 0},
                      PairingCase{"NewServerChannelOff", true, 0, 1, 0, false},
                      PairingCase{"NewServerChannelOn", true, 1, 0, 1, true},
                      PairingCase{"EchoingOriginalServerChannelOn", false, 0, 0, 1, true}),
    [](const ::testing::TestParamInfo<PairingCase>& i) { return i.param.name; });

// A viewer with recovery off writes the original request, bit for bit, even to a
// new server.
TEST(RecoveryViewer, OffWritesTheOriginalRequest) {
    RecoveryDefaultGuard off(0);
    LibraryGuard lib;
    ScriptedServer s(true);
    EXPECT_EQ(s.request, loginRequest(false));
    int agreed = -1;
    ASSERT_EQ(avGetChannelRecovery(s.cli, nullptr, &agreed), 0);
    EXPECT_EQ(agreed, 0);
}

// A choice holds for the one channel it names, once: a channel on another
// session, and the next start on the same one, take the default; -1 takes a
// choice back.
TEST(RecoveryViewer, AChannelsChoiceIsTakenByItsStartAlone) {
    LibraryGuard lib;
    ScriptedServer s(true, 0);
    EXPECT_EQ(s.request, loginRequest(false));
    ScriptedServer elsewhere(true);
    EXPECT_EQ(elsewhere.request, loginRequest(true));
    s.stop();
    s.start();
    ASSERT_GE(s.cli, 0);
    EXPECT_EQ(s.request, loginRequest(true));
    int agreed = -1;
    ASSERT_EQ(avGetChannelRecovery(s.cli, nullptr, &agreed), 0);
    EXPECT_EQ(agreed, 1);
    s.stop();
    ASSERT_EQ(avPresetChannelRecovery(s.peer.sid, kCh, 0), 0);
    ASSERT_EQ(avPresetChannelRecovery(s.peer.sid, kCh, -1), 0);
    s.start();
    EXPECT_EQ(s.request, loginRequest(true));
}

// A choice no start took is forgotten with the library.
TEST(RecoveryViewer, AChoiceDoesNotOutliveTheLibrary) {
    ScriptSession peer;
    {
        LibraryGuard lib;
        ASSERT_EQ(avPresetChannelRecovery(peer.sid, kCh, 0), 0);
    }
    LibraryGuard lib;
    auto started = std::async(std::launch::async, [&] {
        return avClientStart(peer.sid, nullptr, nullptr, 5, nullptr, kCh);
    });
    const std::vector<uint8_t> request = peer.take();
    EXPECT_EQ(request, loginRequest(true));
    peer.inject(kCh, echoResponse(request, kTag, 0));
    const int cli = started.get();
    ASSERT_GE(cli, 0);
    avClientStop(cli);
}

// The library as camera, logged in by a scripted viewer.
struct ScriptedViewer {
    ScriptSession peer;
    int serv = -1;
    std::vector<uint8_t> response;
    explicit ScriptedViewer(bool offer, int choice = kNoChoice) {
        if (choice != kNoChoice) EXPECT_EQ(avPresetChannelRecovery(peer.sid, kCh, choice), 0);
        auto start = std::async(std::launch::async, [&] {
            return avServStart(peer.sid, nullptr, nullptr, 5, kTag, kCh);
        });
        EXPECT_TRUE(waitFor([] {
            const AVInfoPtr r = ensureRecordAt(0);
            return r && r->m_nRecvThreadId.load() != 0;
        }));
        peer.inject(kCh, loginRequest(offer));
        response = peer.take();
        serv = start.get();
    }
    ~ScriptedViewer() {
        if (serv >= 0) avServStop(serv);
    }
};

struct ViewerCase {
    const char* name;
    bool offer;
    int expectAgreed;
    int byDefault = 1;       // avSetRecoveryDefault
    int choice = kNoChoice;  // avPresetChannelRecovery for this channel
};
void PrintTo(const ViewerCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryCameraPairing : public ::testing::TestWithParam<ViewerCase> {};

// An original viewer gets the original response and packets, and a chunk request
// (which it would never send) changes nothing; a new viewer gets the answer,
// unless recovery is off for the camera's channel: then it gets what an original
// camera sends.
TEST_P(RecoveryCameraPairing, AnswersOnlyAnOffer) {
    const ViewerCase& c = GetParam();
    RecoveryDefaultGuard byDefault(c.byDefault);
    LibraryGuard lib;
    ScriptedViewer v(c.offer, c.choice);
    ASSERT_EQ(v.serv, 0);
    std::vector<uint8_t> expected = echoResponse(loginRequest(c.offer), kTag, 0);
    if (c.expectAgreed != 0) {
        expected[20] = 0x56;
        expected[21] = 0x01;
    }
    EXPECT_EQ(v.response, expected);
    int agreed = -1;
    ASSERT_EQ(avGetChannelRecovery(v.serv, nullptr, &agreed), 0);
    EXPECT_EQ(agreed, c.expectAgreed);

    std::vector<uint8_t> frame(1500);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(
        avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()), 1500, nullptr, 0), 0);
    const std::vector<uint8_t> first = v.peer.take();
    const std::vector<uint8_t> second = v.peer.take();
    Bytes want0 = header(1, 3, 0, 1500, 0, 0, 1024);
    want0.raw(frame.data(), 1024);
    Bytes want1 = header(1, 3, 0, 1500, 1, 0, 476);
    want1.raw(frame.data() + 1024, 476);
    // An agreed viewer is told the pacing (the default's 10 ms pauses); any other
    // sees the original packets.
    EXPECT_EQ(first, c.expectAgreed != 0 ? pacingMarked(want0.b, 10) : want0.b);
    EXPECT_EQ(second, c.expectAgreed != 0 ? pacingMarked(want1.b, 10) : want1.b);

    v.peer.inject(kCh, chunkRequest(7, {{0, 1, 1}}));
    const std::vector<uint8_t> answer = v.peer.take(c.expectAgreed != 0 ? 2000 : 100);
    if (c.expectAgreed != 0) {
        EXPECT_EQ(answer, resent(want1.b, 7));
        // The send thread counts the chunk once its write returned.
        EXPECT_TRUE(waitFor([&] { return statsOf(v.serv).chunksResent == 1u; }, 2000));
    } else {
        EXPECT_TRUE(answer.empty()) << "a resent chunk without agreement";
        EXPECT_EQ(statsOf(v.serv).chunksResent, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairings, RecoveryCameraPairing,
                         ::testing::Values(ViewerCase{"NewViewer", true, 1},
                                           ViewerCase{"OriginalViewer", false, 0},
                                           ViewerCase{"NewViewerChannelOff", true, 0, 1, 0},
                                           ViewerCase{"NewViewerChannelOn", true, 1, 0, 1},
                                           ViewerCase{"OriginalViewerChannelOn", false, 0, 0, 1}),
                         [](const ::testing::TestParamInfo<ViewerCase>& i) {
                             return i.param.name;
                         });

// Every chunk sent the first time to an agreed viewer tells the longest pause the
// camera's pacing may make, whichever path sends it: the caller's own write of
// a frame's first chunks, the send thread, or both; an original viewer sees the
// original bytes on each path.
struct TellCase {
    const char* name;
    uint16_t interval;
    uint16_t delay;
    uint64_t rate;     // avServSetSendRate, 0: none
    uint16_t pauseMs;  // what the viewer is told
};
void PrintTo(const TellCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryCameraTells : public ::testing::TestWithParam<std::tuple<bool, TellCase>> {};

TEST_P(RecoveryCameraTells, ItsPacingOnEverySendPath) {
    const bool offer = std::get<0>(GetParam());
    const TellCase& c = std::get<1>(GetParam());
    LibraryGuard lib;
    ScriptedViewer v(offer);
    ASSERT_EQ(v.serv, 0);
    ASSERT_EQ(avServSetDelayInterval(v.serv, c.interval, c.delay), 0);
    if (c.rate != 0) ASSERT_EQ(avServSetSendRate(v.serv, c.rate, 0), 0);
    std::vector<uint8_t> frame(3000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
    ASSERT_GE(
        avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()), 3000, nullptr, 0), 0);
    for (uint16_t i = 0; i < 3; ++i) {
        const uint16_t len = i < 2 ? 1024 : 952;
        Bytes want = header(1, 3, 0, 3000, i, 0, len);
        want.raw(frame.data() + i * 1024, len);
        EXPECT_EQ(v.peer.take(), offer ? pacingMarked(want.b, c.pauseMs) : want.b) << "chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RecoveryCameraTells,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(TellCase{"CallerAloneDefaultPacing", 0, 0, 0, 10},
                                         TellCase{"CallerThenThreadDelay", 1, 7, 0, 7},
                                         TellCase{"ThreadAloneRate", 0, 0, (24 + 1024) * 20, 50},
                                         TellCase{"ThreadAloneRateAndDelay", 2, 3, (24 + 1024) * 20,
                                                  53})),
    [](const ::testing::TestParamInfo<std::tuple<bool, TellCase>>& i) {
        return std::string(std::get<0>(i.param) ? "NewViewer" : "OriginalViewer") + "_" +
               std::get<1>(i.param).name;
    });

// --- the camera's answers ---------------------------------------------------------

// Ranges and whole frames are answered with the kept packets in the order asked;
// chunks no longer (or never) kept, or past the 16-bit indexes, are skipped.
TEST(RecoveryCamera, AnswersRangesAndWholeFramesWithTheKeptPackets) {
    LibraryGuard lib;
    ScriptedViewer v(true);
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t f = 0; f < 2; ++f) {
        std::vector<uint8_t> frame(2500, static_cast<uint8_t>(f + 1));
        ASSERT_EQ(
            avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()), 2500, nullptr, 0),
            0);
        for (int i = 0; i < 3; ++i) sent.push_back(v.peer.take());
    }
    v.peer.inject(kCh,
                  chunkRequest(3, {{1, 0, 0}, {0, 1, 2}, {9, 0, 1}, {0, 5, 1}, {0, 65535, 3}}));
    const std::vector<std::vector<uint8_t>> want = {resent(sent[3], 3), resent(sent[4], 3),
                                                    resent(sent[5], 3), resent(sent[1], 3),
                                                    resent(sent[2], 3)};
    for (const auto& w : want) EXPECT_EQ(v.peer.take(), w);
    EXPECT_TRUE(v.peer.take(100).empty());
}

// What the camera resends is bounded by what the viewer could still use: a chunk
// at most three times in all, not again within three quarters of a round trip of
// its last resend (so ranges named twice merge), and only within its frame's
// window, the viewer's budget from the first request for the frame sent whole.
struct BoundCase {
    const char* name;
    uint16_t toldMs;               // budget the requests tell
    int gapMs;                     // from the answer to one request to the next request
    std::vector<int> resendsEach;  // chunks resent in answer to each request
};
void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryCameraBounds : public ::testing::TestWithParam<BoundCase> {};
constexpr int kRttMs = 100;  // the transport's estimate: no resend of a chunk within 75 ms

TEST_P(RecoveryCameraBounds, ResendsOnlyWhatTheViewerCanUse) {
    const BoundCase& c = GetParam();
    LibraryGuard lib;
    ScriptedViewer v(true);
    ASSERT_EQ(v.serv, 0);
    ASSERT_EQ(vls_set_rt(v.peer.sid, kRttMs), 0);
    std::vector<uint8_t> frame(4 * 1024, 5);
    ASSERT_GE(
        avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()), 4 * 1024, nullptr, 0),
        0);
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(v.peer.take().empty());
    uint64_t resent = 0;
    const size_t rounds = c.resendsEach.size();
    for (size_t round = 0; round < rounds; ++round) {
        // Each request names the frame three times over: whole, and in two ranges.
        v.peer.inject(kCh, chunkRequest(static_cast<uint32_t>(round + 1),
                                        {{0, 0, 0}, {0, 0, 4}, {0, 1, 2}}, c.toldMs));
        const int want = c.resendsEach[round];
        int got = 0;
        for (; got < want && !v.peer.take().empty(); ++got) {
        }
        EXPECT_TRUE(v.peer.take(50).empty()) << "request " << round + 1 << ": more than " << want;
        EXPECT_EQ(got, want) << "request " << round + 1;
        resent += static_cast<uint64_t>(got);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
    }
    ASSERT_TRUE(waitFor([&] {
        const AVChannelStats st = statsOf(v.serv);
        return st.chunksResent == resent && st.chunksResent + st.chunksNotResent == 10 * rounds;
    })) << "every chunk named counted once, resent or not";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCameraBounds,
    ::testing::Values(BoundCase{"ThreeTimesAtMost", 2000, kRttMs, {4, 4, 4, 0, 0}},
                      BoundCase{"WithinTheToldBudget", 100, 300, {4, 0}},
                      // Three round trips and 40 ms, and the pacing's 10 ms.
                      BoundCase{"NotToldTheDefaultBudget", 0, 500, {4, 0}}),
    [](const ::testing::TestParamInfo<BoundCase>& i) { return i.param.name; });

// Resent chunks pass the pacing by at most a quarter of the new packets: with a
// pause after every packet, 8 new packets earn 2 unpaced resends, and the other
// 6 of 8 resends are paced like new packets.
TEST(RecoveryCamera, ResendsStayWithinTheirShareOfThePacing) {
    LibraryGuard lib;
    SleepRecorder sleeps(false);
    sleeps.setSkip(platform::SleepSite::SendPacing, true);
    ScriptedViewer v(true);
    ASSERT_EQ(avServSetDelayInterval(v.serv, 0, 5), 0);
    std::vector<uint8_t> frame(8 * 1024, 9);
    ASSERT_EQ(
        avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()), 8 * 1024, nullptr, 0),
        0);
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(v.peer.take().empty());
    ASSERT_TRUE(waitFor([&] { return sleeps.count(platform::SleepSite::SendPacing) == 8; }));
    v.peer.inject(kCh, chunkRequest(1, {{0, 0, 8}}));
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(v.peer.take().empty()) << i;
    ASSERT_TRUE(waitFor([&] { return sleeps.count(platform::SleepSite::SendPacing) >= 14; }));
    EXPECT_TRUE(v.peer.take(100).empty());
    EXPECT_EQ(sleeps.count(platform::SleepSite::SendPacing), 14);
}

// Beyond a burst, resends take at most half of what a configured pacing lets
// through, also when the resend credit would let them pass it: 200 chunks asked
// for again at a pause of 1 ms after each packet wait for their share, and all
// of them go.
TEST(RecoveryCamera, ResendsBeyondABurstWaitForTheirShare) {
    LibraryGuard lib;
    SleepRecorder sleeps(false);
    ScriptedViewer v(true);
    ASSERT_EQ(avServSetDelayInterval(v.serv, 0, 1), 0);
    constexpr int kChunks = 200;
    std::vector<uint8_t> frame(kChunks * 1024, 3);
    ASSERT_GE(avSendFrameData(v.serv, reinterpret_cast<const char*>(frame.data()),
                              static_cast<int>(frame.size()), nullptr, 0),
              0);
    for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(v.peer.take().empty()) << i;
    EXPECT_EQ(sleeps.count(platform::SleepSite::ResendShare), 0);
    v.peer.inject(kCh, chunkRequest(1, {{0, 0, 0}}, 2000));
    for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(v.peer.take().empty()) << "resend " << i;
    EXPECT_GT(sleeps.count(platform::SleepSite::ResendShare), 0);
}

// --- the viewer's requests --------------------------------------------------------

// A hole is asked for once its frame is over, asked again after about a round
// trip, and the answer completes the frame, handed out at once.
TEST(RecoveryViewer, AsksForAHoleAgainUntilAnswered) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(0, 3000, 0));
    s.inject(chunk(0, 3000, 2));
    s.inject(chunk(1, 100, 0));
    EXPECT_EQ(s.peer.take(), viewerRequest(1, {{0, 1, 1}}));
    EXPECT_EQ(s.peer.take(), viewerRequest(2, {{0, 1, 1}}));
    EXPECT_EQ(readByNumber(s.cli).rc, AV_ER_NO_DATA_YET);
    s.inject(resent(chunk(0, 3000, 1), 2));
    ASSERT_TRUE(waitFor([&] { return readByNumber(s.cli).rc == 3000; }, 2000));
    EXPECT_EQ(readByNumber(s.cli).rc, 100);
    const AVChannelStats st = statsOf(s.cli);
    EXPECT_EQ(st.chunksRecovered, 1u);
    EXPECT_EQ(st.framesRepaired, 1u);
    EXPECT_GE(st.requestsSent, 2u);
    EXPECT_GT(st.recoveryRttUs, 0u);
}

// A viewer that slowed its camera with the delay message expects pauses that long
// within a frame, also from a camera that does not tell its pacing: a frame whose
// chunks come 100 ms apart, beyond the 40 ms budget, is neither taken for ended
// (nothing is asked for) nor given up, and arrives whole.
TEST(RecoveryViewer, WaitsOutThePauseItAskedFor) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 40), 0);
    auto sent = std::async(std::launch::async, [&] {
        const char delay[2] = {100, 0};
        return avSendIOCtrl(s.cli, IOTYPE_INNER_SND_DATA_DELAY, delay, 2);
    });
    const std::vector<uint8_t> msg = s.peer.take();
    ASSERT_GE(msg.size(), 24u);
    std::vector<uint8_t> ack(24);
    encodeIOCtrlAck(msg.data(), ack.data());
    s.inject(ack);
    ASSERT_EQ(sent.get(), 0);
    for (uint16_t i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.inject(chunk(0, 3000, i));
    }
    ASSERT_TRUE(s.received(4));
    ASSERT_TRUE(waitFor([&] { return readByNumber(s.cli).rc == 3000; }, 2000));
    EXPECT_TRUE(s.peer.take(50).empty()) << "asked for chunks the camera had yet to send";
    EXPECT_EQ(statsOf(s.cli).requestsSent, 0u);
}

// A frame missing by number is asked for whole; the newest frame's missing tail
// is asked for once the stream falls silent.
TEST(RecoveryViewer, AsksForMissingFramesAndMissingTails) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(0, 100, 0));
    s.inject(chunk(2, 2048, 0));
    const std::vector<uint8_t> first = s.peer.take();
    ASSERT_GE(first.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 24, first.begin() + 32),
              std::vector<uint8_t>(Bytes().u32(1).u16(0).u16(0)));
    // The tail (chunk 1 of frame 2) follows, alone or with a repeat for frame 1.
    bool tailAsked = false;
    const std::vector<uint8_t> tail = Bytes().u32(2).u16(1).u16(1);
    for (int i = 0; i < 10 && !tailAsked; ++i) {
        const std::vector<uint8_t> req = s.peer.take();
        ASSERT_FALSE(req.empty());
        for (size_t at = 24; at + 8 <= req.size(); at += 8) {
            tailAsked |= std::vector<uint8_t>(req.begin() + at, req.begin() + at + 8) == tail;
        }
    }
    EXPECT_TRUE(tailAsked);
}

// Past its deadline a frame is given up although nothing later arrived, and its
// chunks are asked for no more; one arriving then is counted too late.
TEST(RecoveryViewer, GivesUpAtTheDeadlineAndStopsAsking) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(0, 3000, 0));
    s.inject(chunk(1, 100, 0));
    s.inject(chunk(2, 100, 0));
    ASSERT_FALSE(s.peer.take().empty());
    // Later frames queued do not end the wait while the budget lasts.
    EXPECT_EQ(readByNumber(s.cli).rc, AV_ER_NO_DATA_YET);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 1), 0);
    ASSERT_TRUE(waitFor([&] { return readByNumber(s.cli).rc == AV_ER_INCOMPLETE_FRAME; }, 2000));
    while (!s.peer.take(50).empty()) {
    }
    s.inject(resent(chunk(0, 3000, 1), 1));
    ASSERT_TRUE(s.received(4));
    EXPECT_TRUE(s.peer.take(100).empty()) << "asked after the deadline";
    EXPECT_EQ(statsOf(s.cli).chunksTooLate, 1u);
    EXPECT_EQ(readByNumber(s.cli).rc, 100);
}

// A frame a thousand ahead of the reader makes the viewer stop following the
// oldest; a late chunk of one of those is dropped as stale (it used to send the
// receive thread allocating for four billion frames), and the frames go on.
TEST(RecoveryViewer, DropsALateChunkOfAFrameItNoLongerFollows) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 1), 0);
    s.inject(chunk(1000, 100, 0));
    s.inject(chunk(100, 100, 0));
    s.inject(chunk(1001, 100, 0));
    ASSERT_TRUE(s.received(3));
    EXPECT_EQ(statsOf(s.cli).droppedStale, 1u);
    int rc = 0;
    for (int i = 0; i <= 1000 && rc != 100; ++i) {
        ASSERT_TRUE(
            waitFor([&] { return (rc = readByNumber(s.cli).rc) != AV_ER_NO_DATA_YET; }, 2000));
        ASSERT_TRUE(rc == 100 || rc == AV_ER_FRAME_LOST) << rc;
    }
    EXPECT_EQ(rc, 100) << "frame 1000";
    EXPECT_EQ(readByNumber(s.cli).rc, 100) << "frame 1001";
}

}  // namespace
}  // namespace vidlane::test

namespace vidlane::test {
namespace {

// Chunks dropped by avClientCleanBuf are missing again, and asked for.
TEST(RecoveryViewer, AsksAgainForWhatACleanDropped) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(0, 3000, 0));
    s.inject(chunk(0, 3000, 1));
    ASSERT_TRUE(s.received(2));
    ASSERT_EQ(avClientCleanBuf(s.cli), 0);
    s.inject(chunk(0, 3000, 2));
    s.inject(chunk(1, 100, 0));
    // A loaded machine may let the viewer take the pause before the clean for a
    // lost tail and ask for chunk 2; what must follow is the ask for the dropped.
    bool asked = false;
    for (int i = 0; i < 4 && !asked; ++i) {
        const std::vector<uint8_t> req = s.peer.take();
        ASSERT_FALSE(req.empty()) << "the chunks the clean dropped were not asked for";
        for (const ChunkRange& e : rangesOf(req)) {
            if (e.frmNo == 0 && e.first == 0 && e.count == 2) {
                asked = true;
            } else {
                EXPECT_TRUE(e.frmNo == 0 && e.first == 2 && e.count == 1)
                    << "frame " << e.frmNo << " chunks " << e.first << "+" << e.count;
            }
        }
    }
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace vidlane::test

namespace vidlane::test {
namespace {

// A frame asked for whole whose answer has begun to arrive is not asked for
// again chunk by chunk while the answer still streams in.
TEST(RecoveryViewer, WaitsForTheAnswerToAWholeFrame) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(0, 100, 0));
    s.inject(chunk(2, 100, 0));
    ASSERT_EQ(s.peer.take(), viewerRequest(1, {{1, 0, 0}}));
    // A slow first answer makes the round trip long, so asking again is far off.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    while (!s.peer.take(1).empty()) {
    }
    s.inject(resent(chunk(1, 3000, 0), 1));
    // A loaded machine may still repeat the whole-frame ask it made before the
    // answer began; what must not come is an ask for frame 1's chunks one by one.
    for (std::vector<uint8_t> req = s.peer.take(200); !req.empty(); req = s.peer.take(200)) {
        for (size_t i = 0; i < chunkRequestCount(req.data(), req.size()); ++i) {
            const ChunkRange e = chunkRequestEntry(req.data(), i);
            EXPECT_FALSE(e.frmNo == 1 && e.count != 0)
                << "asked again chunk by chunk while the answer streams in";
        }
    }
    s.inject(resent(chunk(1, 3000, 1), 1));
    s.inject(resent(chunk(1, 3000, 2), 1));
    ASSERT_TRUE(waitFor([&] { return readByNumber(s.cli).rc == 100; }, 2000));
    ASSERT_TRUE(waitFor([&] { return readByNumber(s.cli).rc == 3000; }, 2000));
}

}  // namespace
}  // namespace vidlane::test

namespace vidlane::test {
namespace {

constexpr uint32_t kBigChunks = 256;
constexpr uint32_t kBigSize = kBigChunks * 1024;
constexpr uint32_t kPauseAfter = 70;  // chunks before the pause, as the default pacing makes

// A sender pausing within a large frame longer than any tail wait looks like a
// lost tail. Only the frame's last chunk may be asked for then (the camera does
// not have it before it sent the rest), never the chunks it has yet to send; the
// frames arrive whole with one or two such asks each.
TEST(RecoveryViewer, AsksOnlyTheLastChunkWhileALargeFrameIsPaused) {
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    uint64_t ranges = 0;
    const auto check = [&](const std::vector<uint8_t>& req, uint32_t f) {
        for (const ChunkRange& e : rangesOf(req)) {
            ++ranges;
            EXPECT_TRUE(e.frmNo == f && e.first == kBigChunks - 1 && e.count == 1)
                << "frame " << e.frmNo << " chunks " << e.first << "+" << e.count;
        }
    };
    uint64_t injected = 0;
    for (uint32_t f = 0; f < 4; ++f) {
        for (uint32_t i = 0; i < kPauseAfter; ++i)
            s.inject(chunk(f, kBigSize, static_cast<uint16_t>(i)));
        injected += kPauseAfter;
        ASSERT_TRUE(s.received(injected));
        // The pause lasts until the viewer takes the silence for a lost tail.
        const std::vector<uint8_t> req = s.peer.take();
        ASSERT_FALSE(req.empty()) << "frame " << f << ": no ask in the pause";
        check(req, f);
        for (uint32_t i = kPauseAfter; i < kBigChunks; ++i)
            s.inject(chunk(f, kBigSize, static_cast<uint16_t>(i)));
        injected += kBigChunks - kPauseAfter;
        ASSERT_TRUE(s.received(injected));
        for (std::vector<uint8_t> r = s.peer.take(20); !r.empty(); r = s.peer.take(20)) check(r, f);
        const Frame2 got = readByNumber(s.cli, static_cast<int>(kBigSize));
        ASSERT_EQ(got.rc, static_cast<int>(kBigSize)) << "frame " << f;
    }
    const AVChannelStats st = statsOf(s.cli);
    EXPECT_EQ(st.chunksRequested, ranges);
    EXPECT_LE(st.chunksRequested, 4u * 3u);
}

// When the tail really was lost, the answer to the last chunk shows that the
// camera sent the whole frame: the rest of the tail is asked for at once, also
// when the silence that raised the probe was a pause within the frame.
class RecoveryViewerTail : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RecoveryViewerTail, AsksTheRestOfATailOnceItsLastChunkIsResent) {
    const uint32_t probeAfter = GetParam();  // chunks in when the viewer probes
    LibraryGuard lib;
    ScriptedServer s(true);
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    for (uint32_t i = 0; i < probeAfter; ++i)
        s.inject(chunk(0, kBigSize, static_cast<uint16_t>(i)));
    const std::vector<uint8_t> probe = s.peer.take();
    ASSERT_EQ(probe, viewerRequest(1, {{0, kBigChunks - 1, 1}}));
    for (uint32_t i = probeAfter; i < kPauseAfter; ++i)
        s.inject(chunk(0, kBigSize, static_cast<uint16_t>(i)));
    ASSERT_TRUE(s.received(kPauseAfter));
    s.inject(resent(chunk(0, kBigSize, kBigChunks - 1), 1));
    // On a loaded machine the silence after the last original chunk may raise
    // the probe once more before the answer comes: such a request is skipped.
    std::vector<ChunkRange> rest;
    for (int ask = 0; rest.empty() && ask < 3; ++ask) {
        const std::vector<uint8_t> req = s.peer.take();
        ASSERT_FALSE(req.empty()) << "the rest of the tail was not asked for";
        for (const ChunkRange& e : rangesOf(req)) {
            if (!(e.first == kBigChunks - 1 && e.count == 1)) rest.push_back(e);
        }
    }
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].frmNo, 0u);
    EXPECT_EQ(rest[0].first, kPauseAfter);
    EXPECT_EQ(rest[0].count, kBigChunks - 1 - kPauseAfter);
    for (uint32_t i = kPauseAfter; i + 1 < kBigChunks; ++i) {
        s.inject(resent(chunk(0, kBigSize, static_cast<uint16_t>(i)), 2));
    }
    ASSERT_TRUE(waitFor(
        [&] {
            return readByNumber(s.cli, static_cast<int>(kBigSize)).rc == static_cast<int>(kBigSize);
        },
        2000));
    EXPECT_EQ(statsOf(s.cli).chunksRecovered, kBigChunks - kPauseAfter);
}

// At the camera's pause, or earlier: a pause within the frame that the viewer
// took for its end before the frame's next chunks came.
INSTANTIATE_TEST_SUITE_P(ProbeAt, RecoveryViewerTail, ::testing::Values(kPauseAfter, 40u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return i.param == kPauseAfter ? std::string("CamerasPause")
                                                           : std::string("WithinTheFrame");
                         });

}  // namespace
}  // namespace vidlane::test

namespace vidlane::test {
namespace {

// A viewer with recovery and a 50 ms budget whose receive queue, limited to four
// chunks, frame 0 (4096 bytes) fills.
struct FullQueueViewer {
    struct Restore {
        ~Restore() { avClientSetMaxBufSize(1024); }
    } restore;
    LibraryGuard lib;
    ScriptedServer s{true};
    FullQueueViewer() {
        EXPECT_EQ(avSetLatencyBudget(s.cli, 50), 0);
        avClientSetMaxBufSize(4);
        for (uint16_t i = 0; i < 4; ++i) s.inject(chunk(0, 4096, i));
    }
};

// A frame whose chunks found the receive queue full at the end of the stream is
// still known: it is asked for once there is room, and given up by its deadline
// although nothing is queued and nothing comes after it; a waiter is woken for it.
TEST(RecoveryViewer, AFrameDroppedAtTheReceiveLimitIsSettledByItsDeadline) {
    FullQueueViewer v;
    const ScriptedServer& s = v.s;
    // Room comes only with the read below: a budget with room to ask after it.
    ASSERT_EQ(avSetLatencyBudget(s.cli, 300), 0);
    s.inject(chunk(1, 100, 0));
    ASSERT_TRUE(s.received(5));
    EXPECT_EQ(statsOf(s.cli).droppedQueueFull, 1u);
    std::vector<char> buf(8192);
    uint32_t frmNo = 0;
    ASSERT_EQ(avRecvFrameData(s.cli, buf.data(), 8192, nullptr, 0, &frmNo), 4096);
    const int woke = avWaitEvents(s.cli, AV_EVENT_FRAME, 3000);
    ASSERT_GT(woke, 0) << "no wake-up for frame 1";
    EXPECT_NE(static_cast<unsigned>(woke) & AV_EVENT_FRAME, 0u);
    int rc = AV_ER_NO_DATA_YET;
    ASSERT_TRUE(waitFor(
        [&] {
            rc = avRecvFrameData(s.cli, buf.data(), 8192, nullptr, 0, &frmNo);
            return rc != AV_ER_NO_DATA_YET;
        },
        2000))
        << "frame 1 never settled";
    EXPECT_EQ(rc, AV_ER_FRAME_LOST);
    EXPECT_EQ(frmNo, 2u);
    bool asked = false;
    for (std::vector<uint8_t> req = s.peer.take(100); !req.empty(); req = s.peer.take(100)) {
        for (const ChunkRange& e : rangesOf(req)) asked |= e.frmNo == 1;
    }
    EXPECT_TRUE(asked) << "the dropped frame was not asked for";
}

}  // namespace
}  // namespace vidlane::test

namespace vidlane::test {
namespace {

// Asking while the receive queue is at its limit would only have the answers
// dropped there too (and asked for again every round trip): the chunks it dropped
// are asked for once a read makes room, while their deadline allows.
TEST(RecoveryViewer, AsksForWhatTheFullQueueDroppedOnceThereIsRoom) {
    FullQueueViewer v;
    const ScriptedServer& s = v.s;
    ASSERT_EQ(avSetLatencyBudget(s.cli, 2000), 0);
    s.inject(chunk(1, 3000, 0));
    s.inject(chunk(1, 3000, 2));
    ASSERT_TRUE(s.received(6));
    EXPECT_EQ(statsOf(s.cli).droppedQueueFull, 2u);
    EXPECT_TRUE(s.peer.take(200).empty()) << "asked while the queue was full";
    std::vector<char> buf(8192);
    uint32_t frmNo = 0;
    ASSERT_EQ(avRecvFrameData(s.cli, buf.data(), 8192, nullptr, 0, &frmNo), 4096);
    const std::vector<uint8_t> req = s.peer.take(2000);
    ASSERT_FALSE(req.empty()) << "not asked once there was room";
    const std::vector<ChunkRange> ranges = rangesOf(req);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0].frmNo, 1u);
}

// The end of a stream read by number: frame 0 fills the receive queue, what
// follows is dropped at the limit (or only partly queued once there is room),
// and nothing comes after. Each later frame is settled by its deadline although
// nothing may be queued, and a waiter is woken for it.
struct ByNumberEndCase {
    const char* name;
    std::vector<std::vector<uint8_t>> dropped;  // arrive while the queue is at its limit
    std::vector<std::vector<uint8_t>> queued;   // arrive once frame 0 was read
    std::vector<int> expect;                    // results for frames 1, 2, ...
};
void PrintTo(const ByNumberEndCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryViewerByNumberEnd : public ::testing::TestWithParam<ByNumberEndCase> {};

TEST_P(RecoveryViewerByNumberEnd, SettlesEachLaterFrameByItsDeadline) {
    const ByNumberEndCase& c = GetParam();
    FullQueueViewer v;
    const ScriptedServer& s = v.s;
    for (const auto& p : c.dropped) s.inject(p);
    ASSERT_TRUE(s.received(4 + c.dropped.size()));
    EXPECT_EQ(statsOf(s.cli).droppedQueueFull, c.dropped.size());
    ASSERT_EQ(readByNumber(s.cli, 8192).rc, 4096);
    for (const auto& p : c.queued) s.inject(p);
    ASSERT_TRUE(s.received(4 + c.dropped.size() + c.queued.size()));
    for (size_t i = 0; i < c.expect.size(); ++i) {
        const int woke = avWaitEvents(s.cli, AV_EVENT_FRAME_BY_NUMBER, 3000);
        ASSERT_GT(woke, 0) << "no wake-up for frame " << i + 1;
        EXPECT_NE(static_cast<unsigned>(woke) & AV_EVENT_FRAME_BY_NUMBER, 0u);
        Frame2 f = readByNumber(s.cli, 8192);
        EXPECT_EQ(f.rc, c.expect[i]) << "frame " << i + 1;
    }
    EXPECT_EQ(readByNumber(s.cli, 8192).rc, AV_ER_NO_DATA_YET);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RecoveryViewerByNumberEnd,
    ::testing::Values(
        ByNumberEndCase{"DroppedAtTheLimit", {chunk(1, 100, 0)}, {}, {AV_ER_FRAME_LOST}},
        ByNumberEndCase{"NeverSeenBeforeOneDropped",
                        {chunk(2, 100, 0)},
                        {},
                        {AV_ER_FRAME_LOST, AV_ER_FRAME_LOST}},
        ByNumberEndCase{"PartlyQueued", {}, {chunk(1, 2048, 0)}, {AV_ER_INCOMPLETE_FRAME}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidlane::test
