// vidlane-viewer: connects to a camera over UDP, logs in and records what it
// receives into a Matroska file, with a live display and a closing summary.
#include <cstdio>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/util.hpp"
#include "common/viewer.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vidtools;

namespace {

struct Args {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    uint32_t loginTimeoutSec = 10;
    std::string statsJson;
    int slowDownMs = -1;
    unsigned latencyBudgetMs = 0;
    bool quiet = false;
    ViewerOptions view;
    FaultOptions faults;
};

// Runs avClientStart; Ctrl-C makes it give up through avClientExit.
int login(int sid, const Args& a) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (g_stop.load()) {
                avClientExit(sid, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    uint32_t tag = 0;
    const int idx = avClientStart(sid, a.account.c_str(), a.password.c_str(), a.loginTimeoutSec, &tag, 0);
    done.store(true);
    watcher.join();
    if (idx >= 0 && a.latencyBudgetMs > 0) avSetLatencyBudget(idx, a.latencyBudgetMs);
    return idx;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    CLI::App app{"vidlane-viewer: receives a camera's video and audio over UDP and writes them "
                 "into a Matroska file."};
    app.add_option("--host", a.host, "Camera address")->capture_default_str();
    app.add_option("-p,--port", a.port, "Camera UDP port")->required();
    app.add_option("-a,--account", a.account, "Account to log in with")->capture_default_str();
    app.add_option("--password", a.password, "Password (visible to other users; prefer --password-file)");
    app.add_option("--password-file", a.passwordFile, "Read the password from the first line of this file");
    app.add_option("--login-timeout", a.loginTimeoutSec, "Seconds to keep trying to log in")
        ->capture_default_str();
    app.add_option("-o,--output", a.view.output, "Matroska file to write")->capture_default_str();
    app.add_option("-t,--duration", a.view.durationSec, "Stop after this many seconds; 0 = at the end of the stream")
        ->capture_default_str();
    app.add_option("--slow-down", a.slowDownMs, "Ask the camera to pause this many ms after every video packet (0..500; 0 = normal pace)")
        ->check(CLI::Range(0, 500));
    app.add_option("--audio-depth", a.view.audioDepth, "Audio frames held back so that resent frames can fill gaps")
        ->check(CLI::Range(0, 200))->capture_default_str();
    app.add_option("--stats-json", a.statsJson, "Write the channel and viewer statistics to this JSON file");
    app.add_flag("-q,--quiet", a.quiet, "No live display");
    addFaultOptions(app, a.faults);
    addRecoveryFlag(app);
    app.add_option("--latency-budget", a.latencyBudgetMs,
                   "How long an incomplete frame is waited for, ms (0: from the round trip)")
        ->check(CLI::Range(0u, 2000u));
    CLI11_PARSE(app, argc, argv);
    av_log_set_level(AV_LOG_ERROR);

    std::string err;
    if (!resolveCredentials(a.account, a.password, a.passwordFile, err)) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        return 2;
    }
    a.view.progress = !a.quiet;
    if (a.slowDownMs >= 0) a.view.slowDowns.emplace_back(0.0, static_cast<uint16_t>(a.slowDownMs));
    installStopHandlers();
    if (const int rc = avInitialize(1); rc < 0) {
        std::fprintf(stderr, "viewer: avInitialize: %s\n", resultText(rc).c_str());
        return 1;
    }
    int sid = -1;
    if (const int rc = vls_udp_connect(a.host.c_str(), a.port, 5000, &sid); rc < 0) {
        std::fprintf(stderr, "viewer: cannot reach a camera at %s:%u: %s\n", a.host.c_str(), a.port,
                     resultText(rc).c_str());
        avDeInitialize();
        return 1;
    }
    int exitCode = 0;
    if (!applyFaults(sid, a.faults, 2)) {
        exitCode = 1;
    } else if (const int idx = login(sid, a); idx < 0) {
        std::fprintf(stderr, "viewer: login failed: %s\n", resultText(idx).c_str());
        exitCode = 1;
    } else {
        std::printf("viewer: logged in to %s:%u, writing %s\n", a.host.c_str(), a.port, a.view.output.c_str());
        std::fflush(stdout);
        const ViewerReport r = runViewer(idx, a.view, g_stop);
        avClientStop(idx);
        if (r.closedCode != 0 && !r.endSeen) {
            std::printf("viewer: the channel closed: %s\n", resultText(r.closedCode).c_str());
        }
        printSummary(r, a.view.output);
        if (!a.statsJson.empty() && !writeStatsJson(a.statsJson, r, err)) {
            std::fprintf(stderr, "viewer: %s\n", err.c_str());
            exitCode = 1;
        }
        if (r.writeFailed || r.framesWritten == 0) exitCode = 1;
        if (r.framesWritten == 0) std::fprintf(stderr, "viewer: no video frame was written\n");
    }
    vls_close(sid);
    avDeInitialize();
    return exitCode;
}
