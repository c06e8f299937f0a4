/*
 * Runs one cell for one contender, with camera and viewer in this process and the relay between
 * them. For each camera it opens a session through the relay, starts a channel at both ends and
 * opens an encoder; then three threads per flow send video, send audio and receive, all timed from
 * one shared t0. Each video frame carries its number, length, send time and key flag, from which
 * the viewer judges wholeness, decodability and latency. After the schedule the viewers get a
 * bounded time to drain, and the channels' counters are read before anything is stopped.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compare_live/common.hpp"
#include "congestion/cc_hook.hpp"
#include "congestion/run.hpp"
#include "congestion/source.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"

namespace vidlane::bench::cc {

namespace {

constexpr int kAudioDepth = 8;  // audio frames the viewer holds back for resends, as vidlane-viewer
constexpr size_t kFrameBufMax = 4u << 20;
constexpr uint32_t kSendBurst = 64u << 10;
// Upper limit of the wait after the cameras finish; the records get bins for this time as well.
constexpr int kDrainMs = 3000;

// The camera tool's pacing rule: 1.5 times the stream's rate in the bytes the
// library writes (1048 for a 1024-byte chunk), at least 1 MiB/s.
uint64_t sendRateFor(uint64_t bitsPerSecond) {
    // In bytes per second. A 4 Mbit/s stream gives about 768,000, below the floor, so 1 MiB/s
    // applies; the floor stops deciding at about 5.46 Mbit/s.
    const double wire = static_cast<double>(bitsPerSecond) / 8 * 1.5 * 1048 / 1024;
    return std::max<uint64_t>(1u << 20, static_cast<uint64_t>(wire));
}

// Results after which a thread gives the channel up. Other errors cost at most the current frame,
// and the loops go on, apart from the extra codes that audio stops at.
bool closing(int rc) {
    return rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == AV_ER_REMOTE_TIMEOUT ||
           rc == AV_ER_SESSION_INVALID || rc == AV_ER_INVALID_ARG || rc == AV_ER_NOT_LOGGED_IN;
}

// One camera and its viewer. The threads hold references to it and the atomics cannot be moved, so
// it lives behind a unique_ptr. An id of -1 means not opened, and the clean-up skips it.
struct Flow {
    int serv = -1;  // the camera's channel
    LiveEncoder encoder;
    int cli = -1;  // the viewer's
    int servSid = -1;
    int cliSid = -1;
    int listener = -1;  // the camera's, on port
    unsigned short port = 0;
    // Shared by the flow's three threads without a lock: the camera, audio and viewer threads each
    // write fields of their own, and the main thread reads a field only after its writer has been
    // joined.
    FlowRecord rec;
    std::atomic<uint64_t> settled{0};  // frames the viewer has settled: whole, incomplete or lost
    std::atomic<bool> cameraDone{false};
};

// Maps a time to its bin: t0 + 2.7 s gives 2. Times before t0 go to the first bin and late ones to
// the last, so the index is always in range as long as n is at least 1.
size_t secondOf(uint64_t ns, uint64_t t0, size_t n) {
    if (ns < t0) return 0;
    return std::min(static_cast<size_t>((ns - t0) / 1000000000u), n - 1);
}

// What the threads of one run share. Cell and name are references, so both must outlive the run.
// Everything but stopViewers is set before the threads start and only read after that.
struct Run {
    const Cell& cell;
    const std::string& who;
    Schedule schedule;
    uint64_t t0 = 0;
    size_t seconds = 0;  // bins of the records, the run and its drain
    std::atomic<bool> stopViewers{false};
    bool oracle = false;
    bool congestion = false;

    // Paces, encodes and sends one camera's frames. Each due time is counted from the start, so
    // one slow frame does not shift the rest.
    void camera(Flow& f) {
        const auto period = std::chrono::nanoseconds(1000000000 / kFps);
        const auto start = Clock::time_point(std::chrono::nanoseconds(t0));
        const int frames = static_cast<int>(schedule.duration() * kFps);
        const auto asked = static_cast<uint64_t>(cell.askMbit * 1e6);
        uint64_t rateSet = 0;
        std::vector<uint8_t> coded;
        std::vector<char> frame;
        std::string err;
        for (int i = 0; i < frames; ++i) {
            const auto due = start + i * period;
            std::this_thread::sleep_until(due);
            // Counts a frame as late when the camera gets to it more than a whole period after it
            // was due, which means encoding or sending has fallen behind.
            if (Clock::now() - due > period) ++f.rec.encodeLate;
            const double t = static_cast<double>(i) / kFps;
            uint64_t want = asked;
            const size_t s = std::min(static_cast<size_t>(t), seconds - 1);
            CameraSecond& cs = f.rec.camera[s];
            // Knows the schedule and follows it with no delay: at 12 s of "steps" the link has 2
            // Mbit/s, so the encoder gets 2,000,000 * kOracleShare. With two cameras each gets
            // half, and never more than was asked.
            if (oracle) {
                const double share = schedule.mbitAt(t) * 1e6 * kOracleShare / cell.cameras;
                want = std::min(asked, static_cast<uint64_t>(share));
            }
            if (congestion) {
                // The hook: the channel's target, read before every frame, sets the encoder.
                if (const uint64_t target = ccTargetBps(f.serv); target > 0) {
                    // A target of 2,000,000 leaves (2,000,000 - 60,000) * 1024 / 1048 = 1,895,572
                    // for video. With a target of 0, which means unknown, want stays at the asked
                    // rate.
                    want = ccVideoBpsFor(target, asked);
                    cs.targetBpsSum += static_cast<double>(target);
                    ++cs.targets;
                }
            }
            f.encoder.setBitRate(want);
            // Calls the library only when the rate changes. rateSet starts at 0, so the first
            // frame sets it, and moves only on success, so a failed call is tried again at the
            // next frame.
            if (const uint64_t rate = sendRateFor(want + kAudioBps);
                rate != rateSet && !(congestion && kCcPacesItself)) {
                if (avServSetSendRate(f.serv, rate, kSendBurst) == 0) rateSet = rate;
            }
            bool key = false;
            const uint64_t e0 = nowNs();
            if (!f.encoder.encode(i, coded, key, err)) {
                std::fprintf(stderr, "%s\n", err.c_str());
                break;
            }
            const double ms = static_cast<double>(nowNs() - e0) * 1e-6;
            f.rec.encodeMs.push_back(ms);
            f.rec.encodeMsMax = std::max(f.rec.encodeMsMax, ms);
            cs.encoderBpsSum += static_cast<double>(want);
            ++cs.frames;
            cs.sourceBytes += coded.size();
            // The encoder gave nothing for this input, so there is nothing to send; the frame
            // still counts in the second's encoder mean.
            if (coded.empty()) continue;
            frame.resize(kFrameHeader + coded.size());
            auto* p = reinterpret_cast<uint8_t*>(frame.data());
            put32(p, static_cast<uint32_t>(i));
            put32(p + 4, static_cast<uint32_t>(frame.size()));
            put32(p + 16, key ? 1u : 0u);
            std::copy(coded.begin(), coded.end(), p + kFrameHeader);
            // Stamped after the copy and just before the send, so latency covers the channel and
            // the link but not the encoder.
            put64(p + 8, nowNs());
            const int rc =
                avSendFrameData(f.serv, frame.data(), static_cast<int>(frame.size()), nullptr, 0);
            // The alarm result counts as sent too: unlike a refusal, it does not ask for a new key
            // frame.
            if (rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM) {
                ++f.rec.framesSent;
                if (key) ++f.rec.keyFrames;
            } else if (closing(rc)) {
                break;
            } else {
                // A frame the queue refused breaks the chain: start again at a key frame,
                // as the camera tool does.
                ++f.rec.framesRefused;
                ++cs.refused;
                f.encoder.requestKeyFrame();
            }
        }
        f.cameraDone = true;
    }

    // Sends small frames of fixed size at a steady pace. The filling comes from a fixed seed, so
    // it is the same in every run; number and send time overwrite the first 12 bytes.
    void audio(Flow& f) {
        const auto period = std::chrono::milliseconds(kAudioPeriodMs);
        const auto start = Clock::time_point(std::chrono::nanoseconds(t0));
        const int count = static_cast<int>(schedule.duration() * 1000 / kAudioPeriodMs);
        uint8_t data[kAudioBytes];
        uint64_t fill = 7;
        for (auto& b : data) b = static_cast<uint8_t>(splitmix(fill));
        for (int k = 0; k < count; ++k) {
            std::this_thread::sleep_until(start + k * period);
            put32(data, static_cast<uint32_t>(k));
            put64(data + 4, nowNs());
            const int rc = avSendAudioData(f.serv, reinterpret_cast<const char*>(data), sizeof data,
                                           nullptr, 0);
            if (rc == 0) {
                ++f.rec.audioSent;
            } else if (closing(rc) || rc == -22 || rc == -23 || rc == -14) {
                break;
            }
        }
    }

    // Takes video and audio until told to stop or until the channel closes, then makes one last
    // pass over both.
    void viewer(Flow& f) {
        std::vector<char> buf(kFrameBufMax);
        char info[64];
        char audioBuf[1500];
        // True while every frame since the last key frame has arrived whole and in sequence.
        bool chain = false;
        int64_t lastNo = -1;
        // Takes what the library has settled; false once the channel is closed.
        const auto takeVideo = [&]() -> bool {
            for (;;) {
                int actual = 0;
                uint32_t expected = 0;
                uint32_t infoSize = 0;
                uint32_t frmNo = 0;
                const int rc =
                    avRecvFrameData2(f.cli, buf.data(), static_cast<int>(buf.size()), &actual,
                                     &expected, info, sizeof info, &infoSize, &frmNo);
                const uint64_t now = nowNs();
                Second& s = f.rec.viewer[secondOf(now, t0, seconds)];
                if (rc > 0) {
                    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
                    // The length in the header must equal the bytes received; otherwise the
                    // number, key flag and send time cannot be relied on either, and the frame
                    // counts as incomplete.
                    if (rc < kFrameHeader || get32(p + 4) != static_cast<uint32_t>(rc)) {
                        ++s.incomplete;  // cannot be ours whole
                        chain = false;
                    } else {
                        const auto no = static_cast<int64_t>(get32(p));
                        const bool key = (get32(p + 16) & 1u) != 0;
                        const double ms = static_cast<double>(now - get64(p + 8)) * 1e-6;
                        ++s.whole;
                        s.latencyMs.push_back(ms);
                        f.rec.latencyMs.push_back(ms);
                        // A key frame starts the chain anew. If 0 is a key frame, 1 and 2 arrive
                        // and 3 is lost, then 4 is whole but not decodable, and so are the frames
                        // after it until the next key frame.
                        chain = key || (chain && no == lastNo + 1);
                        if (chain) ++s.decodable;
                        lastNo = no;
                    }
                    // Every outcome of a frame raises this count, as runContender compares it with
                    // the frames sent to end the drain early.
                    f.settled.fetch_add(1);
                } else if (rc == AV_ER_INCOMPLETE_FRAME) {
                    ++s.incomplete;
                    chain = false;
                    f.settled.fetch_add(1);
                } else if (rc == AV_ER_FRAME_LOST) {
                    ++s.lost;
                    chain = false;
                    f.settled.fetch_add(1);
                } else if (rc == AV_ER_NO_DATA_YET) {
                    return true;
                } else {
                    return !closing(rc);
                }
            }
        };
        // Leaves depth frames in the buffer so a resend can still fill a gap before its turn; 0
        // empties it at the end. A frame reported lost or too big for the buffer does not end the
        // loop.
        const auto takeAudio = [&](int depth) {
            while (avCheckAudioBuf(f.cli) > depth) {
                uint32_t no = 0;
                const int rc =
                    avRecvAudioData(f.cli, audioBuf, sizeof audioBuf, info, sizeof info, &no);
                if (rc > 0) {
                    ++f.rec.audioReceived;
                } else if (rc == AV_ER_FRAME_LOST) {
                    ++f.rec.audioLostReported;
                    ++f.rec.viewer[secondOf(nowNs(), t0, seconds)].audioLost;
                } else if (rc != AV_ER_BUFPARA_MAXSIZE_INSUFF) {
                    break;
                }
            }
        };
        while (!stopViewers.load()) {
            // Audio held back does not count as ready: the wait would never sleep.
            unsigned events = AV_EVENT_FRAME_BY_NUMBER;
            if (avCheckAudioBuf(f.cli) <= 0) events |= AV_EVENT_AUDIO;
            // The limit of 10 ms also bounds how long a stop request, or audio left out of the
            // events, has to wait.
            avWaitEvents(f.cli, events, 10);
            if (!takeVideo()) break;
            takeAudio(kAudioDepth);
        }
        takeVideo();
        takeAudio(0);
    }
};

// Joins the counters of both ends into one line for the report: ss is the camera's side, cs the
// viewer's. Empty when either channel cannot be read, so it must run before the channels are
// stopped.
std::string channelDetail(const Flow& f, bool recovery) {
    AVChannelStats ss{};
    ss.size = sizeof ss;
    AVChannelStats cs{};
    cs.size = sizeof cs;
    if (avGetChannelStats(f.serv, &ss) != 0 || avGetChannelStats(f.cli, &cs) != 0) return "";
    std::string d =
        "camera: frames queued " + std::to_string(ss.videoFramesQueued) + ", refused " +
        std::to_string(ss.videoFramesRefused) + ", packets written " +
        std::to_string(ss.packetsWritten) + ", audio resent " +
        std::to_string(ss.audioFramesResent) + "; viewer: frames whole " +
        std::to_string(cs.videoFramesDelivered) + ", incomplete " +
        std::to_string(cs.videoFramesIncomplete) + ", lost " + std::to_string(cs.videoFramesLost) +
        ", audio lost " + std::to_string(cs.audioFramesLost) + ", dropped queue full " +
        std::to_string(cs.droppedQueueFull) + ", stale " + std::to_string(cs.droppedStale);
    if (recovery) {
        unsigned budget = 0;
        avGetLatencyBudget(f.cli, &budget);
        d += "; recovery: chunks asked " + std::to_string(cs.chunksRequested) + ", resent " +
             std::to_string(ss.chunksResent) + ", recovered " + std::to_string(cs.chunksRecovered) +
             ", too late " + std::to_string(cs.chunksTooLate) + ", frames repaired " +
             std::to_string(cs.framesRepaired) + ", budget " + std::to_string(budget) + " ms";
    }
    return d;
}

}  // namespace

// A failure goes to out.error and a contender that cannot run to out.skipped. Either one keeps the
// threads from starting, yet the clean-up below still closes whatever was opened.
void runContender(const Cell& cell, const std::string& who, LinkRelay& relay, RunResult& out) {
    Run run{cell, who, {}};
    Schedule::parse(cell.schedule, run.schedule);
    run.oracle = who == "oracle";
    run.congestion = who == "vidlane-cc";
    // The oracle and vidlane-cc run with recovery on, as vidlane does, so they differ from it in
    // rate control alone.
    const bool recovery = who != "vidlane-norecovery";
    const auto asked = static_cast<uint64_t>(cell.askMbit * 1e6);
    const CcRange range{300000, asked + kAudioBps * 2, asked + kAudioBps * 2};
    // A 30 s schedule gets 30 + 3 + 2 = 35 bins, enough for the frames that arrive during the
    // drain.
    run.seconds = static_cast<size_t>(std::ceil(run.schedule.duration())) + kDrainMs / 1000 + 2;
    // Set either way, so that a run does not depend on what the contender before it chose.
    avSetRecoveryDefault(recovery ? 1 : 0);
    // Two channels per camera, since both ends run in this process.
    if (avInitialize(2 * cell.cameras) < 0) {
        out.error = "avInitialize failed";
        return;
    }
    std::vector<std::unique_ptr<Flow>> flows;
    for (int i = 0; i < cell.cameras && out.error.empty() && out.skipped.empty(); ++i) {
        flows.push_back(std::make_unique<Flow>());
        Flow& f = *flows.back();
        if (vls_udp_listener_open("127.0.0.1", 0, &f.listener, &f.port) != 0) {
            out.error = "listener failed";
            break;
        }
        // The relay has to know the listener's port before the client's first datagram comes
        // through.
        relay.setTarget(i, f.port);
        // Accept and connect wait for each other, so one of them needs its own thread; servSid may
        // be read only after the join.
        std::thread acceptor([&] { vls_udp_accept(f.listener, 5000, &f.servSid); });
        vls_udp_connect("127.0.0.1", relay.frontPort(i), 5000, &f.cliSid);
        acceptor.join();
        if (f.servSid < 0 || f.cliSid < 0) {
            out.error = "no session through the relay";
            break;
        }
        std::string why;
        if (run.congestion && !ccBeforeStart(f.servSid, f.cliSid, range, why)) {
            out.skipped = why;
            break;
        }
        // The login has two sides that must run at the same time as well, and f.serv is settled
        // once the thread is joined.
        std::thread server([&] { f.serv = avServStart(f.servSid, "bench", "pw", 10, 1, 0); });
        f.cli = avClientStart(f.cliSid, "bench", "pw", 10, nullptr, 0);
        server.join();
        if (f.serv < 0 || f.cli < 0) {
            out.error = "channel start failed: serv=" + std::to_string(f.serv) +
                        " cli=" + std::to_string(f.cli);
            break;
        }
        if (run.congestion && !ccAfterStart(f.serv, f.cli, range, why)) {
            out.skipped = why;
            break;
        }
        EncoderOptions eo;
        eo.bitRate = asked;
        std::string err;
        if (!f.encoder.open(eo, err)) {
            out.error = err;
            break;
        }
        // Sized before the threads start, so the camera and viewer can write to their bins without
        // the vectors ever moving.
        f.rec.camera.resize(run.seconds);
        f.rec.viewer.resize(run.seconds);
        f.rec.latencyMs.reserve(static_cast<size_t>(run.schedule.duration() * kFps));
    }
    if (out.error.empty() && out.skipped.empty()) {
        // 200 ms ahead, which gives the threads time to start before frame 0 is due.
        run.t0 = nowNs() + 200000000u;
        relay.startSchedule(run.t0);
        const double cpu0 = cpuSeconds();
        const uint64_t wall0 = nowNs();
        std::vector<std::thread> threads;
        // The order camera, audio, viewer matters: the joins below pick the threads by position,
        // in steps of three. The lambdas refer to elements of flows, which must not change until
        // all are joined.
        for (auto& f : flows) {
            threads.emplace_back([&run, &f] { run.camera(*f); });
            threads.emplace_back([&run, &f] { run.audio(*f); });
            threads.emplace_back([&run, &f] { run.viewer(*f); });
        }
        // The cameras' threads end with the schedule; the viewers then get time to
        // settle what is still on its way.
        for (size_t i = 0; i < threads.size(); i += 3) {
            threads[i].join();
            threads[i + 1].join();
        }
        const uint64_t drainStart = nowNs();
        uint64_t seen = 0;
        uint64_t lastChange = drainStart;
        // Ends when every sent frame is settled, when nothing has settled for 800 ms, or after 3 s
        // at the latest. The middle rule saves time when the last frames will never be reported.
        while (nowNs() - drainStart < static_cast<uint64_t>(kDrainMs) * 1000000u) {
            uint64_t settled = 0;
            uint64_t sent = 0;
            for (auto& f : flows) {
                settled += f->settled.load();
                sent += f->rec.framesSent;
            }
            if (settled >= sent) break;
            if (settled != seen) {
                seen = settled;
                lastChange = nowNs();
            } else if (nowNs() - lastChange > 800000000u) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.stopViewers = true;
        for (size_t i = 2; i < threads.size(); i += 3) threads[i].join();
        const double wall = static_cast<double>(nowNs() - wall0) * 1e-9;
        // CPU time over wall time, so 100 means one core busy throughout; encoding is part of it.
        out.cpuPct = wall > 0 ? 100 * (cpuSeconds() - cpu0) / wall : 0;
        for (auto& f : flows) {
            f->rec.detail = channelDetail(*f, recovery);
            if (run.congestion) f->rec.detail += "; " + ccDetail(f->serv, f->cli);
        }
    }
    // Undoes the set-up in reverse: channels first, then the sessions under them, then the
    // listener. Runs after errors too, so every id is tested.
    for (auto& f : flows) {
        if (f->cli >= 0) avClientStop(f->cli);
        if (f->serv >= 0) avServStop(f->serv);
        if (f->cliSid >= 0) vls_close(f->cliSid);
        if (f->servSid >= 0) vls_close(f->servSid);
        if (f->listener >= 0) vls_udp_listener_close(f->listener);
    }
    avDeInitialize();
    // The records move out last, after all use of the flows. After a failed set-up they may have
    // no bins, and there may be fewer of them than cameras.
    for (auto& f : flows) out.flows.push_back(std::move(f->rec));
}

}  // namespace vidlane::bench::cc
