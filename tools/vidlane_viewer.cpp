// vidlane-viewer: connects to a camera over UDP, logs in and records what it
// receives into a Matroska file, with a live display and a closing summary.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/program.hpp"
#include "common/viewer.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "wire/util.hpp"

extern "C" {
#include <libavutil/log.h>
}

using namespace vidtools;

namespace {

// Exit codes, also in --help and docs/tools.md.
constexpr int kExitClean = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCameraLost = 3;
constexpr int kExitRefused = 4;
constexpr int kExitBusy = 5;
constexpr int kExitEncryption = 6;

constexpr int kConnectTimeoutMs = 5000;
constexpr int kBackoffStartMs = 500;
constexpr int kBackoffMaxMs = 8000;

struct Args {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    std::string passphraseFile;
    uint32_t loginTimeoutSec = 10;
    std::string statsJson;
    int slowDownMs = -1;
    unsigned latencyBudgetMs = 0;
    bool quiet = false;
    bool reconnect = false;
    double reconnectForSec = 0;
    double linkTimeoutSec = 5;
    uint32_t recvLimitKb = 1024;
    uint32_t recvLimitMaxKb = 64 * 1024;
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

// Finds an unwritable output before anything is connected; leaves no file behind.
bool checkWritable(const std::string& path, std::string& err) {
    const bool existed = access(path.c_str(), F_OK) == 0;
    FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        err = "cannot write " + path + ": " + std::generic_category().message(errno) +
              " (choose another file with -o, or a directory you may write to)";
        return false;
    }
    std::fclose(f);
    if (!existed) std::remove(path.c_str());
    return true;
}

std::string reachHint(int rc) {
    switch (rc) {
        case VLS_ER_HOST_NOT_FOUND: return " (check the name in --host, or give the camera's address)";
        case VLS_ER_INVALID_ARG: return " (--host takes a host name, an IPv4 address or an IPv6 address such as ::1)";
        case VLS_ER_BUSY: return " (the camera has many viewers connecting at once: try again, or use --reconnect)";
        default: return " (is the camera running, and are --host and --port right?)";
    }
}

// What to tell the user when the camera refused the session for its encryption.
const char* encryptionProblem(int rc, bool encrypted) {
    switch (rc) {
        case VLS_ER_PASSPHRASE:
            return "refused the session: wrong passphrase (check --passphrase-file: both ends need "
                   "the same one)";
        case VLS_ER_ENCRYPTION_MISMATCH:
            return encrypted ? "refused the session: the camera does not encrypt (start it with "
                               "--passphrase-file, or leave --passphrase-file out here)"
                             : "refused the session: the camera encrypts its sessions (give its "
                               "passphrase with --passphrase-file)";
        case VLS_ER_NO_ENCRYPTION:
            return "cannot be reached encrypted: this viewer's transport is built without "
                   "encryption (leave --passphrase-file out, or build it with libsodium)";
        case VLS_ER_KDF_PARAMS:
            return "uses a passphrase hash weaker than this viewer accepts, or beyond its limits "
                   "(is it a camera of this program?)";
        default: return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    CLI::App app{"vidlane-viewer: receives a camera's video and audio over UDP and writes them "
                 "into a Matroska file.\n"
                 "Exit codes: 0 the stream ended (or --duration, Ctrl-C), 1 nothing could be "
                 "written, 2 bad options or output, 3 the camera was lost or never reached, "
                 "4 login refused, 5 camera busy, 6 wrong passphrase or one end encrypts and the other "
                 "does not."};
    app.add_option("--host", a.host, "Camera address")->capture_default_str();
    app.add_option("-p,--port", a.port, "Camera UDP port")->required();
    app.add_option("-a,--account", a.account, "Account to log in with")->capture_default_str();
    app.add_option("--password", a.password, "Password (visible to other users; prefer --password-file)");
    app.add_option("--password-file", a.passwordFile, "Read the password from the first line of this file");
    app.add_option("--passphrase-file", a.passphraseFile,
                   "Encrypt the session with the passphrase in this file (the camera's, 10 to 1024 bytes)");
    app.add_option("--login-timeout", a.loginTimeoutSec, "Seconds to keep trying to log in")
        ->capture_default_str();
    app.add_option("-o,--output", a.view.output, "Matroska file to write")->capture_default_str();
    app.add_option("-t,--duration", a.view.durationSec, "Stop after this many seconds; 0 = at the end of the stream")
        ->capture_default_str();
    app.add_option("--slow-down", a.slowDownMs, "Ask the camera to pause this many ms after every video packet (0..500; 0 = normal pace)")
        ->check(CLI::Range(0, 500));
    app.add_option("--audio-depth", a.view.audioDepth, "Audio frames held back so that resent frames can fill gaps")
        ->check(CLI::Range(0, 200))->capture_default_str();
    app.add_option("--recv-limit", a.recvLimitKb,
                   "Receive queue limit in KB to start with; it grows for a large frame the camera "
                   "announces, and comes back here when large frames stop")
        ->check(CLI::Range(64, 256 * 1024))
        ->capture_default_str();
    CLI::Option* limitMax = app.add_option("--recv-limit-max", a.recvLimitMaxKb,
                                           "The most in KB an announced frame may grow the receive "
                                           "limit to (at least --recv-limit)")
                                ->check(CLI::Range(64, 256 * 1024))
                                ->capture_default_str();
    app.add_flag("--reconnect", a.reconnect, "Log in again when the camera restarts or the link drops, and keep writing the same file");
    app.add_option("--reconnect-for", a.reconnectForSec, "With --reconnect: give up after this many seconds without a camera; 0 = keep trying")
        ->check(CLI::Range(0.0, 1e9))->capture_default_str();
    app.add_option("--link-timeout", a.linkTimeoutSec, "Seconds of silence after which the camera counts as lost")
        ->check(CLI::Range(0.5, 3600.0))->capture_default_str();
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
        return kExitUsage;
    }
    // Kept for the connects of --reconnect; wiped at exit.
    Passphrase passphrase;
    if (!a.passphraseFile.empty() && !passphrase.load(a.passphraseFile, err)) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        return kExitUsage;
    }
    if (!checkWritable(a.view.output, err) ||
        (!a.statsJson.empty() && !checkWritable(a.statsJson, err))) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        return kExitUsage;
    }
    a.view.progress = !a.quiet;
    if (a.recvLimitMaxKb < a.recvLimitKb) {
        if (limitMax->count() > 0) {
            std::fprintf(stderr, "viewer: --recv-limit-max %u is below --recv-limit %u\n",
                         a.recvLimitMaxKb, a.recvLimitKb);
            return kExitUsage;
        }
        a.recvLimitMaxKb = a.recvLimitKb;
    }
    a.view.recvLimitBytes = a.recvLimitKb * 1024;
    a.view.recvLimitMaxBytes = a.recvLimitMaxKb * 1024;
    if (a.slowDownMs >= 0) a.view.slowDowns.emplace_back(0.0, static_cast<uint16_t>(a.slowDownMs));
    installStopHandlers();
    if (const int rc = avInitialize(1); rc < 0) {
        std::fprintf(stderr, "viewer: avInitialize: %s\n", resultText(rc).c_str());
        return kExitFailed;
    }
    Recorder rec(a.view, g_stop);
    const int64_t start = steadyUs();
    int64_t awaySinceUs = start;
    int backoffMs = kBackoffStartMs;
    bool everLoggedIn = false;
    int exitCode = kExitClean;
    auto outOfTime = [&] {
        const int64_t now = steadyUs();
        if (a.view.durationSec > 0 && now - start >= static_cast<int64_t>(a.view.durationSec * 1e6)) return true;
        return a.reconnectForSec > 0 && now - awaySinceUs >= static_cast<int64_t>(a.reconnectForSec * 1e6);
    };
    // Waits before the next attempt; false when there is to be none.
    auto retryLater = [&](const char* what) {
        if (!a.reconnect || g_stop.load() || outOfTime()) return false;
        std::fprintf(stderr, "viewer: %s; trying again in %.1f s\n", what, backoffMs / 1000.0);
        sleepUntil(steadyUs() + int64_t{backoffMs} * 1000, g_stop);
        backoffMs = std::min(backoffMs * 2, kBackoffMaxMs);
        return !g_stop.load() && !outOfTime();
    };
    for (;;) {
        int sid = -1;
        vls_udp_options co;
        vls_udp_options_init(&co);
        co.passphrase = passphrase.get();
        if (const int rc = vls_udp_connect_opts(a.host.c_str(), a.port, kConnectTimeoutMs, &co, &sid); rc < 0) {
            if (const char* why = encryptionProblem(rc, co.passphrase != nullptr)) {
                // Trying again cannot help: the two ends are set up differently.
                std::fprintf(stderr, "viewer: the camera at %s %s\n",
                             hostPort(a.host, a.port).c_str(), why);
                exitCode = kExitEncryption;
                break;
            }
            const std::string what = "cannot reach a camera at " + hostPort(a.host, a.port) + ": " +
                                     resultText(rc) + reachHint(rc);
            if (retryLater(what.c_str())) continue;
            if (!g_stop.load()) std::fprintf(stderr, "viewer: %s\n", what.c_str());
            exitCode = g_stop.load() ? kExitClean : kExitCameraLost;
            break;
        }
        const int linkMs = static_cast<int>(a.linkTimeoutSec * 1000);
        vls_set_keepalive(sid, std::min(250, linkMs / 4), linkMs);
        if (!applyFaults(sid, a.faults, 2)) {
            vls_close(sid);
            exitCode = kExitUsage;
            break;
        }
        const int idx = login(sid, a);
        if (idx < 0) {
            vls_close(sid);
            if (g_stop.load()) break;
            if (idx == AV_ER_LOGIN_REJECTED) {
                std::fprintf(stderr, "viewer: the camera refused the login: check --account and the password\n");
                exitCode = kExitRefused;
                break;
            }
            const std::string what = "no login answer from the camera: " + resultText(idx);
            if (retryLater(what.c_str())) continue;
            std::fprintf(stderr, "viewer: %s (is it a camera of this program, and is it running?)\n", what.c_str());
            exitCode = kExitCameraLost;
            break;
        }
        std::printf("viewer: %s %s, writing %s\n", everLoggedIn ? "logged in again to" : "logged in to",
                    hostPort(a.host, a.port).c_str(), a.view.output.c_str());
        std::fflush(stdout);
        everLoggedIn = true;
        rec.receive(idx);
        avClientStop(idx);
        vls_close(sid);
        const ViewerReport& r = rec.report();
        if (r.busy) {
            std::fprintf(stderr, "viewer: camera busy: %u viewers; try again later, or ask for a larger --max-viewers\n",
                         r.busyViewers);
            exitCode = kExitBusy;
            break;
        }
        if (r.writeFailed) {
            exitCode = kExitFailed;
            break;
        }
        if (r.endSeen || r.durationOver || g_stop.load()) break;
        backoffMs = kBackoffStartMs;
        awaySinceUs = steadyUs();
        const std::string what = "lost the camera: " + resultText(r.closedCode);
        if (retryLater(what.c_str())) continue;
        std::fprintf(stderr, "viewer: %s%s\n", what.c_str(),
                     a.reconnect ? "" : " (--reconnect logs in again when it is back)");
        exitCode = kExitCameraLost;
        break;
    }
    const ViewerReport r = rec.finish();
    if (everLoggedIn && !r.busy) printSummary(r, a.view.output);
    if (!a.statsJson.empty() && !writeStatsJson(a.statsJson, r, err)) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        if (exitCode == kExitClean) exitCode = kExitFailed;
    }
    if (exitCode == kExitClean && (r.writeFailed || (r.framesWritten == 0 && r.audioWritten == 0))) {
        if (everLoggedIn) std::fprintf(stderr, "viewer: nothing was written: no key frame or audio arrived\n");
        exitCode = kExitFailed;
    }
    avDeInitialize();
    return exitCode;
}
