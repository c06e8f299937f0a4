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

constexpr uint8_t kChannel = 0;

// A fresh password for the run: the demo has no built-in one.
std::string randomPassword() {
    static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string pw;
    for (int i = 0; i < 15; ++i) pw += kChars[rd() % (sizeof kChars - 1)];
    return pw;
}

struct Sent {
    std::mutex mu;
    FrameList video;
    FrameList audio;
};

struct CameraSide {
    int result = 0;
    int startResult = 0;
    uint64_t videoFrames = 0;
    uint64_t keyRequests = 0;
    uint64_t droppedQueueFull = 0;
};

void runCamera(int sid, const std::string& pw, const LiveOptions& live, Sent& sent, CameraSide& out) {
    const int idx = avServStart(sid, "demo", pw.c_str(), 10, 0, kChannel);
    out.startResult = idx;
    if (idx < 0) return;
    HubOptions opt;
    opt.live = true;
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
        out.result = feed->wait();
        out.videoFrames = feed->counters().videoFrames.load();
        out.keyRequests = feed->counters().keyRequests.load();
        out.droppedQueueFull = feed->counters().droppedQueueFull.load();
        feed->release();
    }
    avServStop(idx);
}

struct Verdict {
    std::vector<std::string> failures;
    void check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    }
};

}  // namespace

int main(int argc, char** argv) {
    LiveOptions live;
    live.durationSec = 10;
    live.width = 640;
    live.height = 360;
    std::string audio = "opus";
    std::string output = "received.mkv";
    std::string statsJson;
    bool quiet = false;
    FaultOptions faults;
    CLI::App app{"vidlane-demo: a camera and a viewer in one process, joined by an in-process "
                 "session pair. Streams a live test source with audio and control messages, "
                 "writes the received media to a Matroska file and checks that every frame in "
                 "it is exactly what was sent. Exit code 0 on a clean verdict."};
    app.add_option("-t,--duration", live.durationSec, "Seconds of media")->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--width", live.width, "Picture width")->capture_default_str();
    app.add_option("--height", live.height, "Picture height")->capture_default_str();
    app.add_option("--fps", live.fps, "Frames per second")->capture_default_str();
    app.add_option("--bitrate", live.bitrateKbps, "Video bit rate, kbit/s")->capture_default_str();
    app.add_option("--gop", live.gopFrames, "Frames between key frames")->capture_default_str();
    app.add_option("--audio", audio, "Audio codec")->check(CLI::IsMember({"opus", "pcm", "none"}))
        ->capture_default_str();
    app.add_option("-o,--output", output, "Matroska file to write")->capture_default_str();
    app.add_option("--stats-json", statsJson, "Write the viewer's channel statistics to this JSON file");
    app.add_flag("-q,--quiet", quiet, "No live display");
    addFaultOptions(app, faults);
    addRecoveryFlag(app);
    CLI11_PARSE(app, argc, argv);
    live.audio = audio == "none" ? AudioCodec::None : audio == "pcm" ? AudioCodec::PcmS16le : AudioCodec::Opus;
    av_log_set_level(AV_LOG_ERROR);

    std::string err;
    if (!openLiveSource(live, err)) {
        std::fprintf(stderr, "demo: %s\n", err.c_str());
        return 1;
    }
    installStopHandlers();
    if (const int rc = avInitialize(2); rc < 0) {
        std::fprintf(stderr, "demo: avInitialize: %s\n", resultText(rc).c_str());
        return 1;
    }
    int camSid = -1, viewSid = -1;
    if (const int rc = vls_pair_create(&camSid, &viewSid); rc < 0) {
        std::fprintf(stderr, "demo: cannot create a session pair: %s\n", resultText(rc).c_str());
        avDeInitialize();
        return 1;
    }
    if (!applyFaults(camSid, faults, 1) || !applyFaults(viewSid, faults, 2)) {
        avDeInitialize();
        return 1;
    }
    std::printf("demo: %.0f s of %dx%d at %d fps, %s audio; loss %.1f%%, duplicates %.1f%%, "
                "reordering %.1f%%, delay %d ms\n",
                live.durationSec, live.width, live.height, live.fps, audio.c_str(), faults.lossPct,
                faults.dupPct, faults.reorderPct, faults.delayMs);
    std::fflush(stdout);

    const std::string pw = randomPassword();
    Sent sent;
    CameraSide cam;
    std::thread camera([&] { runCamera(camSid, pw, live, sent, cam); });
    uint32_t tag = 0;
    const int idx = avClientStart(viewSid, "demo", pw.c_str(), 10, &tag, kChannel);
    ViewerReport r;
    if (idx >= 0) {
        ViewerOptions opt;
        opt.output = output;
        opt.progress = !quiet;
        // One slow-down of the camera's video, lifted again two seconds later.
        opt.slowDowns = {{live.durationSec * 0.4, 2}, {live.durationSec * 0.6, 0}};
        opt.keyRequestsAt = {live.durationSec * 0.2};
        r = runViewer(idx, opt, g_stop);
        avClientStop(idx);
    } else {
        std::fprintf(stderr, "demo: login failed: %s\n", resultText(idx).c_str());
        g_stop.store(true);
    }
    vls_close(viewSid);
    camera.join();
    vls_close(camSid);
    avDeInitialize();
    if (idx < 0) return 1;

    std::printf("camera: sent %llu video frames, answered %llu key-frame requests, dropped %llu on a "
                "full queue\n",
                static_cast<unsigned long long>(cam.videoFrames),
                static_cast<unsigned long long>(cam.keyRequests),
                static_cast<unsigned long long>(cam.droppedQueueFull));
    printSummary(r, output);
    if (!statsJson.empty() && !writeStatsJson(statsJson, r, err)) std::fprintf(stderr, "demo: %s\n", err.c_str());
    const FileCheck f = checkFile(output, sent.video, sent.audio);
    std::printf("check: %s holds %llu video and %llu audio packets; %llu video frames decoded\n",
                output.c_str(), static_cast<unsigned long long>(f.videoPackets),
                static_cast<unsigned long long>(f.audioPackets),
                static_cast<unsigned long long>(f.decodedFrames));

    Verdict v;
    v.check(!g_stop.load(), "interrupted");
    v.check(r.endSeen, "the end of the stream never arrived");
    v.check(cam.keyRequests > 0, "no key-frame request reached the camera");
    v.check(f.opened, "the file cannot be read back: " + f.error);
    v.check(r.framesWritten > 0, "no video frame was written");
    v.check(f.videoMismatches == 0 && f.audioMismatches == 0,
            "frames in the file differ from what was sent (" + std::to_string(f.videoMismatches) +
                " video, " + std::to_string(f.audioMismatches) + " audio)");
    v.check(f.videoPackets == r.framesWritten && f.audioPackets == r.audioWritten,
            "the file does not hold the frames the viewer wrote");
    v.check(f.decodeErrors == 0, std::to_string(f.decodeErrors) + " decoding errors in the video");
    v.check(r.corrupt == 0 && r.audioCorrupt == 0, "frames handed out whole failed their checksum");
    v.check(r.lost == r.stats.videoFramesLost && r.incomplete == r.stats.videoFramesIncomplete,
            "lost / incomplete counts differ from the channel statistics");
    v.check(cam.videoFrames == r.framesDelivered + r.lost + r.incomplete + r.missingAtEnd,
            "frames unaccounted for: sent " + std::to_string(cam.videoFrames) + ", delivered " +
                std::to_string(r.framesDelivered) + ", lost " + std::to_string(r.lost) +
                ", incomplete " + std::to_string(r.incomplete) + ", missing at the end " +
                std::to_string(r.missingAtEnd));
    if (v.failures.empty()) {
        std::printf("verdict: PASS - %llu of %llu video frames written byte-identical, %llu lost and "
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
