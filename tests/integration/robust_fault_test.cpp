// A channel whose transport fails under it: the peer closes in the middle of a
// paced frame, of audio resends or of a control message waiting for its
// acknowledgement; the transport reports -23, -14 or -22 at seeded random points;
// a peer process dies or closes over UDP. Each runs over a pair and over UDP. Afterwards every call
// on the channel must report the closing code, nothing may hang, and the stops keep their bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/session_io.hpp"
#include "integration/robust_support.hpp"
#include "support/peer_process.hpp"

namespace vidlane::test {
namespace {

using robust::callWithin;
using robust::drainIOCtrl;
using robust::expectBoundedStop;

constexpr uint8_t kCh = 2;
constexpr int kBigFrame = 256 * 1024;  // 256 chunks: seconds of sending at 10 ms a packet
constexpr int kBufSize = 64 * 1024;
const char kBytes[1024] = {1, 2, 3, 4, 5, 6, 7, 8};

struct Call {
    const char* name;
    std::function<int()> fn;
};

// Every data call of a side that consults the closing flags.
std::vector<Call> dataCalls(int index, bool server) {
    if (server) {
        return {
            {"avSendFrameData",
             [index] { return avSendFrameData(index, kBytes, 100, nullptr, 0); }},
            {"avSendAudioData",
             [index] { return avSendAudioData(index, kBytes, 100, nullptr, 0); }},
            {"avRecvIOCtrl", [index] { return drainIOCtrl(index); }},
        };
    }
    return {
        {"avRecvFrameData",
         [index] {
             std::vector<char> buf(kBufSize);
             uint32_t frmNo = 0;
             return avRecvFrameData(index, buf.data(), kBufSize, nullptr, 0, &frmNo);
         }},
        {"avRecvFrameData2",
         [index] {
             std::vector<char> buf(kBufSize);
             int actual = 0;
             uint32_t expected = 0;
             uint32_t info = 0;
             uint32_t frmNo = 0;
             return avRecvFrameData2(index, buf.data(), kBufSize, &actual, &expected, nullptr, 0,
                                     &info, &frmNo);
         }},
        {"avRecvAudioData",
         [index] {
             char buf[1280];
             uint32_t frmNo = 0;
             return avRecvAudioData(index, buf, sizeof buf, nullptr, 0, &frmNo);
         }},
        {"avCheckAudioBuf", [index] { return avCheckAudioBuf(index); }},
        {"avRecvIOCtrl", [index] { return drainIOCtrl(index); }},
    };
}

// Each data call, twice (a flag once set stays set), reports code.
void expectDataCallsReport(int index, bool server, int code) {
    for (const Call& c : dataCalls(index, server)) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(c.fn(), code) << (server ? "server " : "client ") << c.name << " #" << i;
        }
    }
}

int sendIOCtrlWithin(int index, const std::string& what) {
    return callWithin(10000, what, [index] { return avSendIOCtrl(index, 0x1234, kBytes, 8); });
}

AVInfoPtr openRecord(int index) {
    AVInfoPtr r = usedRecordAt(index);
    EXPECT_TRUE(r) << "channel " << index << " not open";
    return r;
}

// The peer closes while something is in flight.

enum class Activity { PacedFrame, AudioResends, IOCtrlFromCamera, IOCtrlFromViewer };

struct CloseCase {
    const char* name;
    Activity activity;
    bool closeCameraSession;  // else the viewer's session is closed
};

class RobustFaultRemoteClose : public ::testing::TestWithParam<std::tuple<LinkKind, CloseCase>> {};

TEST_P(RobustFaultRemoteClose, EveryCallReportsTheClosingCodeAndStopsAreBounded) {
    const LinkKind kind = std::get<0>(GetParam());
    const CloseCase& tc = std::get<1>(GetParam());
    LibraryGuard lib;
    SleepRecorder rec;
    ConnectedChannels ch(kind, kCh);
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    const AVInfoPtr serv = openRecord(ch.serv);
    const AVInfoPtr cli = openRecord(ch.cli);
    ASSERT_TRUE(serv && cli);
    // The side whose own session is closed finds it invalid; the other side
    // learns that its peer closed.
    const int cameraCode =
        tc.closeCameraSession ? AV_ER_SESSION_INVALID : AV_ER_SESSION_CLOSE_BY_REMOTE;
    const int viewerCode =
        tc.closeCameraSession ? AV_ER_SESSION_CLOSE_BY_REMOTE : AV_ER_SESSION_INVALID;
    const int closedSid = tc.closeCameraSession ? ch.pair.server : ch.pair.client;

    std::atomic<bool> stopAudio{false};
    std::future<int> inFlight;
    // On an early failure the in-flight call must still end, or leaving the test
    // would wait for it.
    struct EndInFlight {
        std::atomic<bool>& stopAudio;
        const ConnectedChannels& ch;
        ~EndInFlight() {
            stopAudio.store(true);
            avSendIOCtrlExit(ch.serv);
            avSendIOCtrlExit(ch.cli);
        }
    } endInFlight{stopAudio, ch};
    switch (tc.activity) {
        case Activity::PacedFrame: {
            ASSERT_EQ(avServSetDelayInterval(ch.serv, 1, 10), 0);
            const std::vector<char> big(kBigFrame, 'v');
            ASSERT_EQ(avSendFrameData(ch.serv, big.data(), kBigFrame, nullptr, 0), 0);
            ASSERT_TRUE(waitFor([&] { return cli->m_stats.packetsReceived.load() >= 8; }, 10000))
                << "the paced frame did not start arriving";
            break;
        }
        case Activity::AudioResends: {
            // Lost first transmissions make the viewer ask, and the camera answer.
            vls_faults f{};
            f.seed = 77;
            f.loss = 0.3;
            ASSERT_EQ(vls_set_faults(ch.pair.server, &f), 0);
            inFlight = std::async(std::launch::async, [&] {
                for (int i = 0; i < 100000; ++i) {
                    const int r = avSendAudioData(ch.serv, kBytes, 320, nullptr, 0);
                    if (r != 0) return r;
                    if (stopAudio.load()) return 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                return 0;
            });
            ASSERT_TRUE(waitFor([&] { return serv->m_stats.audioFramesResent.load() >= 3; }, 10000))
                << "no audio resends under way";
            break;
        }
        case Activity::IOCtrlFromCamera:
        case Activity::IOCtrlFromViewer: {
            const bool fromCamera = tc.activity == Activity::IOCtrlFromCamera;
            // The receiver's acknowledgements are all lost, so the sender keeps waiting.
            vls_faults f{};
            f.seed = 5;
            f.loss = 1.0;
            ASSERT_EQ(vls_set_faults(fromCamera ? ch.pair.client : ch.pair.server, &f), 0);
            const int sender = fromCamera ? ch.serv : ch.cli;
            inFlight = std::async(std::launch::async,
                                  [sender] { return avSendIOCtrl(sender, 0x4242, kBytes, 16); });
            const AVInfoPtr& s = fromCamera ? serv : cli;
            ASSERT_TRUE(waitFor([&] { return s->m_stats.ioctrlRetransmitted.load() >= 1; }, 10000))
                << "the control message is not waiting for its acknowledgement";
            break;
        }
    }

    ASSERT_EQ(vls_close(closedSid), 0);

    switch (tc.activity) {
        case Activity::PacedFrame:
            break;
        case Activity::AudioResends: {
            ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                << "avSendAudioData kept succeeding after the close";
            // The write that met the close hands its raw result back; a call made
            // after the receive thread recorded it reports the code.
            const int first = inFlight.get();
            const int raw = tc.closeCameraSession ? kTransportInvalid : kTransportClosed;
            EXPECT_TRUE(first == raw || first == cameraCode) << "avSendAudioData gave " << first;
            break;
        }
        case Activity::IOCtrlFromCamera:
        case Activity::IOCtrlFromViewer: {
            ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                << "avSendIOCtrl still waiting after the close";
            // The next copy's write reports the close.
            const bool fromCamera = tc.activity == Activity::IOCtrlFromCamera;
            EXPECT_EQ(inFlight.get(), fromCamera ? cameraCode : viewerCode);
            break;
        }
    }

    ASSERT_TRUE(waitFor([&] { return robust::anyClosingFlag(*serv); }, 10000))
        << "camera channel never saw the close";
    ASSERT_TRUE(waitFor([&] { return robust::anyClosingFlag(*cli); }, 10000))
        << "viewer channel never saw the close";
    expectDataCallsReport(ch.serv, true, cameraCode);
    expectDataCallsReport(ch.cli, false, viewerCode);
    // Writes on a closed session, or to a peer that closed, report the close.
    EXPECT_EQ(sendIOCtrlWithin(ch.serv, "camera avSendIOCtrl"), cameraCode);
    EXPECT_EQ(sendIOCtrlWithin(ch.cli, "viewer avSendIOCtrl"), viewerCode);
    if (tc.activity == Activity::PacedFrame) {
        // The frame was cut off: its last chunk never left.
        EXPECT_EQ(serv->m_stats.videoFramesSent.load(), 0u);
        EXPECT_EQ(cli->m_stats.videoFramesDelivered.load(), 0u);
    }

    expectBoundedStop(ch.cli, false, rec);
    ch.cli = -1;
    expectBoundedStop(ch.serv, true, rec);
    ch.serv = -1;
}

template <class Case>
std::string linkCaseName(const ::testing::TestParamInfo<std::tuple<LinkKind, Case>>& info) {
    return std::string(linkName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

const CloseCase kCloseCases[] = {
    {"ViewerClosesMidFrame", Activity::PacedFrame, false},
    {"CameraClosesMidFrame", Activity::PacedFrame, true},
    {"ViewerClosesMidAudioResend", Activity::AudioResends, false},
    {"CameraClosesMidAudioResend", Activity::AudioResends, true},
    {"ViewerClosesUnderCameraIOCtrl", Activity::IOCtrlFromCamera, false},
    {"CameraClosesUnderCameraIOCtrl", Activity::IOCtrlFromCamera, true},
    {"CameraClosesUnderViewerIOCtrl", Activity::IOCtrlFromViewer, true},
    {"ViewerClosesUnderViewerIOCtrl", Activity::IOCtrlFromViewer, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RobustFaultRemoteClose,
                         ::testing::Combine(::testing::ValuesIn(localLinks()),
                                            ::testing::ValuesIn(kCloseCases)),
                         linkCaseName<CloseCase>);

// The transport reports a closing result at a random point.

// Live traffic on a connected pair: video and audio from the camera, the viewer
// reading both, control messages from the viewer to the camera and the camera
// taking them. Each activity runs until stopped or until its channel closes.
class Traffic {
  public:
    Traffic(int serv, int cli) : serv_(serv), cli_(cli) {
        run([this] {  // camera video
            std::vector<char> frame(4000, 'f');
            while (!stop_.load()) {
                if (isClosing(avSendFrameData(serv_, frame.data(), 4000, nullptr, 0))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        run([this] {  // camera audio
            while (!stop_.load()) {
                if (avSendAudioData(serv_, kBytes, 320, nullptr, 0) < 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        run([this] {  // viewer video
            std::vector<char> buf(kBufSize);
            while (!stop_.load()) {
                uint32_t frmNo = 0;
                const int r = avRecvFrameData(cli_, buf.data(), kBufSize, nullptr, 0, &frmNo);
                if (r >= 0) ++delivered_;
                if (isClosing(r)) return;
                if (r == AV_ER_NO_DATA_YET)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        run([this] {  // viewer audio
            char buf[1280];
            while (!stop_.load()) {
                uint32_t frmNo = 0;
                const int r = avRecvAudioData(cli_, buf, sizeof buf, nullptr, 0, &frmNo);
                if (isClosing(r)) return;
                if (r == AV_ER_NO_DATA_YET)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        run([this] {  // viewer control messages
            while (!stop_.load()) {
                sendingIOCtrl_.store(true);
                const int r = avSendIOCtrl(cli_, 0x2000, kBytes, 12);
                sendingIOCtrl_.store(false);
                if (r != 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        run([this] {  // camera takes them
            char buf[1100];
            while (!stop_.load()) {
                uint32_t type = 0;
                if (isClosing(avRecvIOCtrl(serv_, &type, buf, sizeof buf, 40))) return;
            }
        });
    }
    ~Traffic() { stop(); }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    int delivered() const { return delivered_.load(); }

    // Ends every activity; a control message that can no longer be acknowledged
    // is given up.
    void stop() {
        stop_.store(true);
        const bool ended = waitFor(
            [&] {
                if (sendingIOCtrl_.load()) avSendIOCtrlExit(cli_);
                return running_.load() == 0;
            },
            15000);
        if (!ended) {
            ADD_FAILURE() << running_.load() << " traffic threads still running";
            std::fflush(stdout);
            std::abort();
        }
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

  private:
    static bool isClosing(int r) {
        return r == AV_ER_SESSION_CLOSE_BY_REMOTE || r == AV_ER_REMOTE_TIMEOUT ||
               r == AV_ER_SESSION_INVALID;
    }
    void run(std::function<void()> fn) {
        ++running_;
        threads_.emplace_back([this, fn = std::move(fn)] {
            fn();
            --running_;
        });
    }

    const int serv_;
    const int cli_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sendingIOCtrl_{false};
    std::atomic<int> delivered_{0};
    std::atomic<int> running_{0};
    std::vector<std::thread> threads_;
};

struct ForceCase {
    bool camera;  // the side whose transport reports the result
    int op;       // VLS_OP_READ or VLS_OP_WRITE
    int result;   // -23, -14 or -22
    std::string name;
};

std::string forceName(bool camera, int op, int result) {
    const char* what = result == kTransportRemoteTimeout ? "RemoteTimeout"
                       : result == kTransportInvalid     ? "InvalidSession"
                                                         : "ClosedByRemote";
    return std::string(camera ? "Camera" : "Viewer") + (op == VLS_OP_READ ? "Read" : "Write") +
           what;
}

std::vector<ForceCase> forceCases() {
    std::vector<ForceCase> cases;
    for (const bool camera : {true, false}) {
        for (const int op : {VLS_OP_READ, VLS_OP_WRITE}) {
            for (const int result :
                 {kTransportRemoteTimeout, kTransportInvalid, kTransportClosed}) {
                cases.push_back({camera, op, result, forceName(camera, op, result)});
            }
        }
    }
    return cases;
}

const AVInfo::Flag& flagFor(const AVInfo& r, int result) {
    if (result == kTransportRemoteTimeout) return r.m_bRemoteTimeout;
    if (result == kTransportInvalid) return r.m_bInvalidSID;
    return r.m_bExit;
}

uint64_t baseSeed() {
    const char* s = std::getenv("VIDLANE_FAULT_SEED");
    return s != nullptr ? std::strtoull(s, nullptr, 0) : 20240611u;
}

class RobustFaultForced : public ::testing::TestWithParam<std::tuple<LinkKind, ForceCase>> {};

TEST_P(RobustFaultForced, ClosingResultAtARandomPointClosesTheChannel) {
    const LinkKind kind = std::get<0>(GetParam());
    const ForceCase& tc = std::get<1>(GetParam());
    const uint64_t seed = baseSeed() * 1000003u + static_cast<uint64_t>(tc.op * 100 - tc.result) +
                          (tc.camera ? 7 : 0);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (VIDLANE_FAULT_SEED=" + std::to_string(baseSeed()) + ")");
    std::mt19937_64 rng(seed);
    const int afterFrames = 1 + static_cast<int>(rng() % 30);
    const int count = 1 + static_cast<int>(rng() % 6);
    const int channelArg = rng() % 2 == 0 ? -1 : kCh;

    LibraryGuard lib;
    SleepRecorder rec;
    ConnectedChannels ch(kind, kCh);
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    const int index = tc.camera ? ch.serv : ch.cli;
    const int sid = tc.camera ? ch.pair.server : ch.pair.client;
    const AVInfoPtr r = openRecord(index);
    ASSERT_TRUE(r);
    const int code = transportClosingCode(tc.result);

    {
        Traffic traffic(ch.serv, ch.cli);
        ASSERT_TRUE(waitFor([&] { return traffic.delivered() >= afterFrames; }, 20000))
            << "traffic did not flow";
        ASSERT_EQ(vls_force_result(sid, tc.op, channelArg, tc.result, count), 0);
        ASSERT_TRUE(waitFor([&] { return AVInfo::isSet(flagFor(*r, tc.result)); }, 20000))
            << "the forced result never reached the channel";
        traffic.stop();
    }

    expectDataCallsReport(index, tc.camera, code);
    if (tc.op == VLS_OP_READ && tc.result == kTransportClosed) {
        // The write itself goes out; the channel is closing all the same.
        EXPECT_EQ(sendIOCtrlWithin(index, "avSendIOCtrl on a closing channel"),
                  AV_ER_SESSION_INVALID);
    }
    // The transport keeps failing writes (as a real one does once it said so):
    // the next write reports the failure itself. A camera's send thread may still
    // be emptying its queue, so more than one is forced.
    ASSERT_EQ(vls_force_result(sid, VLS_OP_WRITE, kCh, tc.result, 1000), 0);
    EXPECT_EQ(sendIOCtrlWithin(index, "avSendIOCtrl on a failing transport"), code);
    expectDataCallsReport(index, tc.camera, code);

    expectBoundedStop(ch.cli, false, rec);
    ch.cli = -1;
    expectBoundedStop(ch.serv, true, rec);
    ch.serv = -1;
}

INSTANTIATE_TEST_SUITE_P(Cases, RobustFaultForced,
                         ::testing::Combine(::testing::ValuesIn(localLinks()),
                                            ::testing::ValuesIn(forceCases())),
                         linkCaseName<ForceCase>);

// A peer process dies or closes over UDP.

struct UdpCase {
    const char* name;
    bool hereIsCamera;  // this process runs the camera, the child the viewer
    bool childKilled;   // else the child closes its session mid-frame
};

// True once the paced frame is well under way on r's side.
bool midFrame(const AVInfo& r) {
    return (r.isServer() ? r.m_stats.packetsWritten.load() : r.m_stats.packetsReceived.load()) >=
           20;
}

// Starts one side of the channel on sid, the other in the peer process; the
// camera then starts its paced frame. Returns this side's index.
int startSides(ProcessLink& link, bool hereIsCamera) {
    std::vector<long> peer;
    std::thread other([&] {
        link.peer.call(hereIsCamera ? "client cam pw 10 " + std::to_string(kCh)
                                    : "server cam pw 10 9 " + std::to_string(kCh),
                       &peer);
    });
    const int index = hereIsCamera ? avServStart(link.sid, "cam", "pw", 10, 9, kCh)
                                   : avClientStart(link.sid, "cam", "pw", 10, nullptr, kCh);
    other.join();
    if (peer.empty() || peer[0] < 0) {
        ADD_FAILURE() << "the peer's side did not start";
        return -1;
    }
    if (index < 0) return index;
    if (hereIsCamera) {
        avServSetDelayInterval(index, 1, 10);
        const std::vector<char> big(kBigFrame, 'u');
        return avSendFrameData(index, big.data(), kBigFrame, nullptr, 0) == 0 ? index : -1;
    }
    std::vector<long> paced;
    if (!link.peer.call("paced " + std::to_string(peer[0]), &paced) || paced.empty() ||
        paced[0] != 0) {
        ADD_FAILURE() << "the peer's paced frame did not start";
        return -1;
    }
    return index;
}

class RobustFaultUdp : public ::testing::TestWithParam<UdpCase> {};

TEST_P(RobustFaultUdp, PeerProcessEndsMidFrame) {
    const UdpCase& tc = GetParam();
    ProcessLink link;
    ASSERT_TRUE(link.ok());
    // A dead peer must be noticed soon: keep-alives every 100 ms, silent 1.5 s.
    ASSERT_EQ(vls_set_keepalive(link.sid, 100, 1500), 0);
    {
        LibraryGuard lib(1);
        SleepRecorder rec;
        const int index = startSides(link, tc.hereIsCamera);
        ASSERT_GE(index, 0);
        const AVInfoPtr r = openRecord(index);
        ASSERT_TRUE(r);
        ASSERT_TRUE(waitFor([&] { return midFrame(*r); }, 10000)) << "paced frame not under way";
        if (tc.childKilled) {
            link.peer.kill();
        } else {
            std::vector<long> mid;
            ASSERT_TRUE(link.peer.call("midframe 0", &mid));
            EXPECT_EQ(mid, std::vector<long>{1}) << "the peer saw no paced frame";
            ASSERT_TRUE(link.peer.call("close"));
        }

        const int code = tc.childKilled ? AV_ER_REMOTE_TIMEOUT : AV_ER_SESSION_CLOSE_BY_REMOTE;
        ASSERT_TRUE(waitFor([&] { return robust::anyClosingFlag(*r); }, 15000))
            << "the channel never noticed its peer end";
        expectDataCallsReport(index, tc.hereIsCamera, code);
        EXPECT_EQ(sendIOCtrlWithin(index, "avSendIOCtrl to an ended peer"), code);
        expectBoundedStop(index, tc.hereIsCamera, rec);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RobustFaultUdp,
                         ::testing::Values(UdpCase{"ViewerKilled", true, true},
                                           UdpCase{"ViewerCloses", true, false},
                                           UdpCase{"CameraKilled", false, true},
                                           UdpCase{"CameraCloses", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidlane::test
