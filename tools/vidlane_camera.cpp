// vidlane-camera: serves video and audio from a media file or a live test source
// to viewers that connect over UDP, one viewer at a time.
#include <cstdio>
#include <fstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/camera.hpp"
#include "common/util.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vidtools;

namespace {

struct Args {
    std::string host = "0.0.0.0";
    uint16_t port = 0;
    std::string portFile;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    std::string file;
    bool noAudio = false;
    LiveOptions live;
    std::string liveAudio = "opus";
    bool once = false;
    uint32_t loginTimeoutSec = 30;
    int queueKb = 0;
    FaultOptions faults;
};

std::unique_ptr<MediaSource> openSource(const Args& a, std::string& err) {
    if (!a.file.empty()) return openFileSource(a.file, !a.noAudio, err);
    LiveOptions o = a.live;
    o.audio = a.noAudio || a.liveAudio == "none" ? AudioCodec::None
              : a.liveAudio == "pcm"             ? AudioCodec::PcmS16le
                                                 : AudioCodec::Opus;
    return openLiveSource(o, err);
}

// Runs avServStart; Ctrl-C makes it give up through avServExit.
int startChannel(int sid, const Args& a) {
    std::atomic<bool> started{false};
    std::thread watcher([&] {
        while (!started.load()) {
            if (g_stop.load()) {
                avServExit(sid, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int idx = avServStart(sid, a.account.c_str(), a.password.c_str(), a.loginTimeoutSec,
                                0x56494443u, 0);
    started.store(true);
    watcher.join();
    return idx;
}

void printCounters(const CameraCounters& c, const MediaSource& src) {
    std::printf("camera: sent %llu video frames (%.2f MB) and %llu audio frames; "
                "%llu key-frame requests, %llu frames skipped to a key frame, "
                "%llu dropped on a full queue (%llu retries), %llu audio frames dropped\n",
                static_cast<unsigned long long>(c.videoFrames.load()),
                static_cast<double>(c.videoBytes.load()) / 1e6,
                static_cast<unsigned long long>(c.audioFrames.load()),
                static_cast<unsigned long long>(c.keyRequests.load()),
                static_cast<unsigned long long>(src.skippedForKey()),
                static_cast<unsigned long long>(c.droppedQueueFull.load()),
                static_cast<unsigned long long>(c.queueFullRetries.load()),
                static_cast<unsigned long long>(c.audioDropped.load() + src.unsendable()));
    std::fflush(stdout);
}

enum class Served { Stop, NoLogin, Done };

// Serves one viewer on an accepted session.
Served serveViewer(int sid, const Args& a) {
    if (!applyFaults(sid, a.faults, 1)) return Served::Stop;
    const int idx = startChannel(sid, a);
    if (idx < 0) {
        if (!g_stop.load()) std::fprintf(stderr, "camera: no login: %s\n", resultText(idx).c_str());
        return g_stop.load() ? Served::Stop : Served::NoLogin;
    }
    std::printf("camera: viewer logged in\n");
    std::fflush(stdout);
    std::string err;
    std::unique_ptr<MediaSource> src = openSource(a, err);
    int rc = 1;
    if (!src) {
        std::fprintf(stderr, "camera: %s\n", err.c_str());
    } else {
        CameraStreamer streamer(idx, *src, CameraOptions{}, g_stop);
        rc = streamer.run();
        printCounters(streamer.counters(), *src);
        if (rc == 0) {
            std::printf("camera: end of media\n");
        } else if (rc != 1) {
            std::printf("camera: viewer gone: %s\n", resultText(rc).c_str());
        }
    }
    avServStop(idx);
    return src != nullptr && !g_stop.load() ? Served::Done : Served::Stop;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    CLI::App app{"vidlane-camera: serves video and audio to a viewer over UDP.\n"
                 "The media comes from a file (H.264/H.265 video, AAC/Opus/PCM audio, any "
                 "container FFmpeg reads), sent in real time, or from a live test source."};
    app.add_option("--listen", a.host, "Address to listen on")->capture_default_str();
    app.add_option("-p,--port", a.port, "UDP port; 0 picks a free one")->capture_default_str();
    app.add_option("--port-file", a.portFile, "Write the port listened on into this file");
    app.add_option("-a,--account", a.account, "Account a viewer must log in with")->capture_default_str();
    app.add_option("--password", a.password, "Password a viewer must give (visible to other users; prefer --password-file)");
    app.add_option("--password-file", a.passwordFile, "Read the password from the first line of this file");
    app.add_option("-f,--file", a.file, "Media file to serve; without it the live test source is used")
        ->check(CLI::ExistingFile);
    app.add_flag("--no-audio", a.noAudio, "Send video only");
    const char* live = "Live test source";
    app.add_option("--width", a.live.width, "Picture width")->capture_default_str()->group(live);
    app.add_option("--height", a.live.height, "Picture height")->capture_default_str()->group(live);
    app.add_option("--fps", a.live.fps, "Frames per second")->capture_default_str()->group(live);
    app.add_option("--bitrate", a.live.bitrateKbps, "Video bit rate, kbit/s")->capture_default_str()->group(live);
    app.add_option("--gop", a.live.gopFrames, "Frames between key frames")->capture_default_str()->group(live);
    app.add_option("--audio", a.liveAudio, "Audio codec")->check(CLI::IsMember({"opus", "pcm", "none"}))
        ->capture_default_str()->group(live);
    app.add_option("--duration", a.live.durationSec, "Seconds of media; 0 = no end")
        ->capture_default_str()->group(live);
    app.add_flag("--once", a.once, "Serve one viewer, then exit");
    app.add_option("--login-timeout", a.loginTimeoutSec, "Seconds a connected viewer has to log in")
        ->capture_default_str();
    app.add_option("--queue-kb", a.queueKb, "Send queue limit in KB (library default 2048)")
        ->check(CLI::Range(1, 1 << 20));
    addFaultOptions(app, a.faults);
    addRecoveryFlag(app);
    CLI11_PARSE(app, argc, argv);
    av_log_set_level(AV_LOG_ERROR);

    std::string err;
    if (!resolveCredentials(a.account, a.password, a.passwordFile, err)) {
        std::fprintf(stderr, "camera: %s\n", err.c_str());
        return 2;
    }
    // Fail before listening when the source cannot be opened.
    if (!openSource(a, err)) {
        std::fprintf(stderr, "camera: %s\n", err.c_str());
        return 1;
    }
    installStopHandlers();
    if (const int rc = avInitialize(1); rc < 0) {
        std::fprintf(stderr, "camera: avInitialize: %s\n", resultText(rc).c_str());
        return 1;
    }
    if (a.queueKb > 0) avServSetMaxBufSize(a.queueKb);
    int listener = -1;
    unsigned short bound = 0;
    if (const int rc = vls_udp_listener_open(a.host.c_str(), a.port, &listener, &bound); rc < 0) {
        std::fprintf(stderr, "camera: cannot listen on %s:%u: %s\n", a.host.c_str(), a.port,
                     resultText(rc).c_str());
        avDeInitialize();
        return 1;
    }
    std::printf("camera: listening on %s:%u (%s)\n", a.host.c_str(), bound,
                a.file.empty() ? "live test source" : a.file.c_str());
    std::fflush(stdout);
    if (!a.portFile.empty()) {
        const std::string tmp = a.portFile + ".tmp";
        std::ofstream(tmp) << bound << "\n";
        std::rename(tmp.c_str(), a.portFile.c_str());
    }
    int exitCode = 0;
    while (!g_stop.load()) {
        int sid = -1;
        const int rc = vls_udp_accept(listener, 250, &sid);
        if (rc == VLS_ER_TIMEOUT) continue;
        if (rc < 0) {
            std::fprintf(stderr, "camera: accept: %s\n", resultText(rc).c_str());
            exitCode = 1;
            break;
        }
        const Served served = serveViewer(sid, a);
        vls_close(sid);
        if (served == Served::Stop || (served == Served::Done && a.once)) break;
    }
    vls_udp_listener_close(listener);
    avDeInitialize();
    return exitCode;
}
