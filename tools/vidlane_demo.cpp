// vidlane-demo: a camera and a viewer in one process over an in-process session
// pair. Streams the live test source with audio and control traffic, optionally
// through injected faults, writes received.mkv and checks every frame in it
// against what was sent.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "common/media_sources.hpp"
#include "common/program.hpp"
#include "common/verify.hpp"
#include "common/viewer.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "wire/camera_hub.hpp"
#include "wire/util.hpp"

extern "C" {
#include <libavutil/log.h>
}

using namespace vidtools;

namespace {

// Given to both avServStart and avClientStart, so that the two ends meet on the same channel.
constexpr uint8_t kChannel = 0;

// A fresh password for the run: the demo has no built-in one.
std::string randomPassword() {
    // Leaves out l, o, I, O, 0 and 1, which are easily taken for one another. That makes 24 small
    // letters, 24 capitals and 8 digits, 56 characters to choose from.
    static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string pw;
    // sizeof counts the closing NUL too: the array has 57 bytes, and the minus one keeps the index
    // between 0 and 55, so that no NUL gets into the password.
    for (int i = 0; i < 15; ++i) pw += kChars[rd() % (sizeof kChars - 1)];
    return pw;
}

// The reference copy of what the camera sent. The onSent callback of runCamera appends under mu;
// judge reads the lists without the lock, which is sound because stream has joined the camera's
// thread before judge is called.
struct Sent {
    std::mutex mu;
    FrameList video;
    FrameList audio;
};

// Written by runCamera on the camera's thread, with neither lock nor atomics, so it may be read
// only after the join in stream. The counters stay 0 when the camera does not get as far as
// serving a viewer.
struct CameraSide {
    int result = 0;
    int startResult = 0;
    uint64_t videoFrames = 0;
    uint64_t keyRequests = 0;
    uint64_t droppedQueueFull = 0;
};

// The body of the camera's thread: opens the channel, serves the one viewer until its feed is done
// and copies the totals to out. Everything but sid is taken by reference and has to outlive the
// thread.
void runCamera(int sid, const std::string& pw, const LiveOptions& live, Sent& sent,
               CameraSide& out) {
    const int idx = avServStart(sid, "demo", pw.c_str(), 10, 0, kChannel);
    out.startResult = idx;
    // A negative index is an error code and names no channel, so there is nothing to stop.
    if (idx < 0) return;
    HubOptions opt;
    opt.live = true;
    // Keeps the bytes of each packet, sorted by kind and in the order of the calls, because
    // checkFile compares the file with these and not with a second encoding.
    opt.feed.onSent = [&sent](const MediaPacket& p) {
        std::lock_guard<std::mutex> lock(sent.mu);
        (p.kind == MediaPacket::Kind::Video ? sent.video : sent.audio).push_back(p.data);
    };
    CameraHub hub([&live](std::string& err) { return openLiveSource(live, err); }, opt);
    std::string err;
    if (!hub.open(err)) {
        std::fprintf(stderr, "demo: %s\n", err.c_str());
        out.result = 1;
    } else {
        std::shared_ptr<ViewerFeed> feed = hub.attach(idx);
        hub.run(g_stop);
        // The totals are copied after wait has returned and before release, while the feed is
        // still held.
        out.result = feed->wait();
        out.videoFrames = feed->counters().videoFrames.load();
        out.keyRequests = feed->counters().keyRequests.load();
        out.droppedQueueFull = feed->counters().droppedQueueFull.load();
        feed->release();
    }
    // Reached from both branches, so the channel is also closed when the source would not open.
    avServStop(idx);
}

// Collects the failed checks instead of stopping at the first, so that one run shows everything
// that went wrong. An empty list is a pass.
struct Verdict {
    std::vector<std::string> failures;
    void check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    }
};

// The demo's picture, unless the options say otherwise: ten seconds of 640x360.
LiveOptions demoPicture() {
    LiveOptions o;
    o.durationSec = 10;
    o.width = 640;
    o.height = 360;
    return o;
}

struct Args {
    // Set here and not in addOptions, so that the help text picks up 10 s and 640x360 as the
    // defaults.
    LiveOptions live = demoPicture();
    std::string audio = "opus";
    std::string output = "received.mkv";
    std::string statsJson;
    bool quiet = false;
    FaultOptions faults;
};

// The options of the command line, their defaults those of a.
void addOptions(CLI::App& app, Args& a) {
    // capture_default_str puts the value the variable holds at this moment into the help text, so
    // a must already carry its defaults when it comes in.
    app.add_option("-t,--duration", a.live.durationSec, "Seconds of media")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--width", a.live.width, "Picture width")->capture_default_str();
    app.add_option("--height", a.live.height, "Picture height")->capture_default_str();
    app.add_option("--fps", a.live.fps, "Frames per second")->capture_default_str();
    app.add_option("--bitrate", a.live.bitrateKbps, "Video bit rate, kbit/s")
        ->capture_default_str();
    app.add_option("--gop", a.live.gopFrames, "Frames between key frames")->capture_default_str();
    app.add_option("--audio", a.audio, "Audio codec")
        ->check(CLI::IsMember({"opus", "pcm", "none"}))
        ->capture_default_str();
    app.add_option("-o,--output", a.output, "Matroska file to write")->capture_default_str();
    app.add_option("--stats-json", a.statsJson,
                   "Write the viewer's channel statistics to this JSON file");
    app.add_flag("-q,--quiet", a.quiet, "No live display");
    addFaultOptions(app, a.faults);
    addRecoveryFlag(app);
}

// Checks that the live source opens, then initialises the library and makes the
// session pair, with the faults on both of its ends. False, once it has said why,
// when the demo cannot run.
bool setUp(const Args& a, int& camSid, int& viewSid) {
    std::string err;
    // The source opened here is dropped at once. It is a trial, made while there is no library or
    // thread to take down again; the hub in runCamera is given a callback that opens its own.
    if (!openLiveSource(a.live, err)) {
        std::fprintf(stderr, "demo: %s\n", err.c_str());
        return false;
    }
    installStopHandlers();
    if (const int rc = avInitialize(2); rc < 0) {
        std::fprintf(stderr, "demo: avInitialize: %s\n", resultText(rc).c_str());
        return false;
    }
    if (const int rc = vls_pair_create(&camSid, &viewSid); rc < 0) {
        std::fprintf(stderr, "demo: cannot create a session pair: %s\n", resultText(rc).c_str());
        // The library is up by now, so a failure has to shut it down before returning: main just
        // exits on false.
        avDeInitialize();
        return false;
    }
    if (!applyFaults(camSid, a.faults, 1) || !applyFaults(viewSid, a.faults, 2)) {
        avDeInitialize();
        return false;
    }
    std::printf(
        "demo: %.0f s of %dx%d at %d fps, %s audio; loss %.1f%%, duplicates %.1f%%, "
        "reordering %.1f%%, delay %d ms\n",
        a.live.durationSec, a.live.width, a.live.height, a.live.fps, a.audio.c_str(),
        a.faults.lossPct, a.faults.dupPct, a.faults.reorderPct, a.faults.delayMs);
    // Into a pipe or a file stdout is buffered in blocks; without the flush this line could appear
    // only after the whole run.
    std::fflush(stdout);
    return true;
}

// Runs the camera on a thread of its own and the viewer on this one until the
// stream is over, then closes both ends and the library. False when the viewer
// could not log in.
bool stream(const Args& a, int camSid, int viewSid, Sent& sent, CameraSide& cam, ViewerReport& r) {
    const std::string pw = randomPassword();
    // The lambda refers to pw, a local of this function, so no path may return before the join
    // below.
    std::thread camera([&] { runCamera(camSid, pw, a.live, sent, cam); });
    uint32_t tag = 0;
    // Account, password and channel are the ones runCamera gives to avServStart on the other
    // thread.
    const int idx = avClientStart(viewSid, "demo", pw.c_str(), 10, &tag, kChannel);
    if (idx >= 0) {
        ViewerOptions opt;
        opt.output = a.output;
        opt.progress = !a.quiet;
        // One slow-down of the camera's video, lifted again two seconds later.
        opt.slowDowns = {{a.live.durationSec * 0.4, 2}, {a.live.durationSec * 0.6, 0}};
        // With the default 10 s the key frame is requested at 2 s, and the slow-down comes at 4 s
        // and is lifted at 6 s. The request is part of the test: judge fails a run in which none
        // reached the camera.
        opt.keyRequestsAt = {a.live.durationSec * 0.2};
        r = runViewer(idx, opt, g_stop);
        avClientStop(idx);
    } else {
        std::fprintf(stderr, "demo: login failed: %s\n", resultText(idx).c_str());
        // No viewer will come, so the camera is told to stop as well; a hub.run still going would
        // keep the join below waiting.
        g_stop.store(true);
    }
    // The viewer's end is closed first. The camera's has to stay open until the join, since
    // runCamera uses it up to its avServStop, and the library goes last, when no thread is left in
    // it.
    vls_close(viewSid);
    camera.join();
    vls_close(camSid);
    avDeInitialize();
    return idx >= 0;
}

// Reports both sides, checks the file against what was sent and says the
// verdict: the exit code, 0 when it is clean.
int judge(const Args& a, const Sent& sent, const CameraSide& cam, const ViewerReport& r) {
    std::printf(
        "camera: sent %llu video frames, answered %llu key-frame requests, dropped %llu on a "
        "full queue\n",
        static_cast<unsigned long long>(cam.videoFrames),
        static_cast<unsigned long long>(cam.keyRequests),
        static_cast<unsigned long long>(cam.droppedQueueFull));
    printSummary(r, a.output);
    std::string err;
    // A statistics file that cannot be written is reported but does not change the verdict or the
    // exit code.
    if (!a.statsJson.empty() && !writeStatsJson(a.statsJson, r, err))
        std::fprintf(stderr, "demo: %s\n", err.c_str());
    const FileCheck f = checkFile(a.output, sent.video, sent.audio);
    std::printf("check: %s holds %llu video and %llu audio packets; %llu video frames decoded\n",
                a.output.c_str(), static_cast<unsigned long long>(f.videoPackets),
                static_cast<unsigned long long>(f.audioPackets),
                static_cast<unsigned long long>(f.decodedFrames));

    Verdict v;
    // A run cut short by Ctrl-C fails even if all the other checks hold, because only part of the
    // stream was tested.
    v.check(!g_stop.load(), "interrupted");
    v.check(r.endSeen, "the end of the stream never arrived");
    v.check(cam.keyRequests > 0, "no key-frame request reached the camera");
    v.check(f.opened, "the file cannot be read back: " + f.error);
    v.check(r.framesWritten > 0, "no video frame was written");
    v.check(f.videoMismatches == 0 && f.audioMismatches == 0,
            "frames in the file differ from what was sent (" + std::to_string(f.videoMismatches) +
                " video, " + std::to_string(f.audioMismatches) + " audio)");
    // The check before this one compares contents, this one numbers: a frame the viewer counted as
    // written but the file does not hold fails here.
    v.check(f.videoPackets == r.framesWritten && f.audioPackets == r.audioWritten,
            "the file does not hold the frames the viewer wrote");
    v.check(f.decodeErrors == 0, std::to_string(f.decodeErrors) + " decoding errors in the video");
    v.check(r.corrupt == 0 && r.audioCorrupt == 0, "frames handed out whole failed their checksum");
    v.check(r.lost == r.stats.videoFramesLost && r.incomplete == r.stats.videoFramesIncomplete,
            "lost / incomplete counts differ from the channel statistics");
    // Loss is no failure, but unreported loss is: the frames sent must add up from four groups.
    // 300 sent pass with 290 delivered, 5 lost, 3 incomplete and 2 missing at the end; with 1
    // missing at the end the sum is 299 and the check fails.
    v.check(cam.videoFrames == r.framesDelivered + r.lost + r.incomplete + r.missingAtEnd,
            "frames unaccounted for: sent " + std::to_string(cam.videoFrames) + ", delivered " +
                std::to_string(r.framesDelivered) + ", lost " + std::to_string(r.lost) +
                ", incomplete " + std::to_string(r.incomplete) + ", missing at the end " +
                std::to_string(r.missingAtEnd));
    if (v.failures.empty()) {
        std::printf(
            "verdict: PASS - %llu of %llu video frames written byte-identical, %llu lost and "
            "%llu incomplete reported, none delivered corrupted\n",
            static_cast<unsigned long long>(r.framesWritten),
            static_cast<unsigned long long>(cam.videoFrames),
            static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.incomplete));
        return 0;
    }
    std::printf("verdict: FAIL\n");
    for (const std::string& s : v.failures) std::printf("  - %s\n", s.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    CLI::App app{
        "vidlane-demo: a camera and a viewer in one process, joined by an in-process "
        "session pair. Streams a live test source with audio and control messages, "
        "writes the received media to a Matroska file and checks that every frame in "
        "it is exactly what was sent. Exit code 0 on a clean verdict."};
    addOptions(app, a);
    CLI11_PARSE(app, argc, argv);
    // The IsMember check in addOptions lets through opus, pcm and none, so the last branch stands
    // for opus alone.
    a.live.audio = a.audio == "none"  ? AudioCodec::None
                   : a.audio == "pcm" ? AudioCodec::PcmS16le
                                      : AudioCodec::Opus;
    // Keeps FFmpeg's warnings and notices out of the demo's output; its errors still show.
    av_log_set_level(AV_LOG_ERROR);

    int camSid = -1, viewSid = -1;
    if (!setUp(a, camSid, viewSid)) return 1;
    Sent sent;
    CameraSide cam;
    ViewerReport r;
    // Without a login there is no recording to judge.
    if (!stream(a, camSid, viewSid, sent, cam, r)) return 1;
    return judge(a, sent, cam, r);
}
