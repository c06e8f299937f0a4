// vidlane-viewer: connects to a camera over UDP, logs in and records what it
// receives into a Matroska file, with a live display and a closing summary.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
// The library did not start, writing failed, or a run that was otherwise clean wrote no media or
// could not save its statistics.
constexpr int kExitFailed = 1;
// Not limited to the checks before the connect: connectCamera also ends with it when the fault
// options cannot be applied to the new session.
constexpr int kExitUsage = 2;
constexpr int kExitCameraLost = 3;
constexpr int kExitRefused = 4;
// For a camera that reports itself busy after the login. A connect turned down with VLS_ER_BUSY is
// retried like other connect failures and, when the attempts run out, ends in kExitCameraLost.
constexpr int kExitBusy = 5;
// Ends the program at the first attempt, even with --reconnect.
constexpr int kExitEncryption = 6;

constexpr int kConnectTimeoutMs = 5000;
constexpr int kBackoffStartMs = 500;
constexpr int kBackoffMaxMs = 8000;

// Filled by addOptions and completed by checkOptions. After that it is handed on as const, and
// Attempts keeps a reference to it, so it has to live as long as the run.
struct Args {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    std::string passphraseFile;
    uint32_t loginTimeoutSec = 10;
    std::string statsJson;
    // -1 means that the option was not given and no request is made. 0 is different: it is a
    // request to the camera for its normal pace.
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
    uint32_t tag = 0;
    const int idx = runAbortable(
        [&] {
            return avClientStart(sid, a.account.c_str(), a.password.c_str(), a.loginTimeoutSec,
                                 &tag, 0);
        },
        [sid] { avClientExit(sid, 0); }, g_stop);
    // A budget of 0 leaves the library to work out the wait itself, so the call is made only for a
    // budget the user chose.
    if (idx >= 0 && a.latencyBudgetMs > 0) avSetLatencyBudget(idx, a.latencyBudgetMs);
    return idx;
}

// Finds an unwritable output before anything is connected; leaves no file behind.
bool checkWritable(const std::string& path, std::string& err) {
    // Noted before fopen, because append mode creates a missing file and the two cases could not
    // be told apart afterwards. It decides below whether the file is removed again.
    const bool existed = access(path.c_str(), F_OK) == 0;
    // Append mode leaves an existing file's contents alone. Mode "wb" would empty an earlier
    // recording even if the camera then turned out to be unreachable.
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

// Gives a hint for each code, the default included, with its leading space, so the caller can
// append it without a test.
std::string reachHint(int rc) {
    switch (rc) {
        case VLS_ER_HOST_NOT_FOUND:
            return " (check the name in --host, or give the camera's address)";
        case VLS_ER_INVALID_ARG:
            return " (--host takes a host name, an IPv4 address or an IPv6 address such as ::1)";
        case VLS_ER_BUSY:
            return " (the camera has many viewers connecting at once: try again, or use "
                   "--reconnect)";
        default:
            return " (is the camera running, and are --host and --port right?)";
    }
}

// What to tell the user when the camera refused the session for its encryption.
const char* encryptionProblem(int rc, bool encrypted) {
    switch (rc) {
        case VLS_ER_PASSPHRASE:
            return "refused the session: wrong passphrase (check --passphrase-file: both ends need "
                   "the same one)";
        case VLS_ER_ENCRYPTION_MISMATCH:
            // One code covers both directions of the mismatch. Whether this viewer came with a
            // passphrase tells which end does not encrypt, and so which advice fits.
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
        default:
            // Tells connectCamera that encryption is not the cause, which leaves the failure open
            // to another attempt. A text from one of the cases above ends the program instead.
            return nullptr;
    }
}

// The options of the command line, their defaults those of a; the option of
// --recv-limit-max, to tell whether it was given.
CLI::Option* addOptions(CLI::App& app, Args& a) {
    app.add_option("--host", a.host, "Camera address")->capture_default_str();
    app.add_option("-p,--port", a.port, "Camera UDP port")->required();
    app.add_option("-a,--account", a.account, "Account to log in with")->capture_default_str();
    app.add_option("--password", a.password,
                   "Password (visible to other users; prefer --password-file)");
    app.add_option("--password-file", a.passwordFile,
                   "Read the password from the first line of this file");
    app.add_option(
        "--passphrase-file", a.passphraseFile,
        "Encrypt the session with the passphrase in this file (the camera's, 10 to 1024 bytes)");
    app.add_option("--login-timeout", a.loginTimeoutSec, "Seconds to keep trying to log in")
        ->capture_default_str();
    app.add_option("-o,--output", a.view.output, "Matroska file to write")->capture_default_str();
    app.add_option("-t,--duration", a.view.durationSec,
                   "Stop after this many seconds; 0 = at the end of the stream")
        ->capture_default_str();
    app.add_option("--slow-down", a.slowDownMs,
                   "Ask the camera to pause this many ms after every video packet (0..500; 0 = "
                   "normal pace)")
        ->check(CLI::Range(0, 500));
    app.add_option("--audio-depth", a.view.audioDepth,
                   "Audio frames held back so that resent frames can fill gaps")
        ->check(CLI::Range(0, 200))
        ->capture_default_str();
    app.add_option("--recv-limit", a.recvLimitKb,
                   "Receive queue limit in KB to start with; it grows for a large frame the camera "
                   "announces, and comes back here when large frames stop")
        ->check(CLI::Range(64, 256 * 1024))
        ->capture_default_str();
    // The option itself is kept because the value cannot show whether the user typed 65536 or it
    // is the default, and checkOptions treats the two differently.
    CLI::Option* limitMax = app.add_option("--recv-limit-max", a.recvLimitMaxKb,
                                           "The most in KB an announced frame may grow the receive "
                                           "limit to (at least --recv-limit)")
                                ->check(CLI::Range(64, 256 * 1024))
                                ->capture_default_str();
    app.add_flag(
        "--reconnect", a.reconnect,
        "Log in again when the camera restarts or the link drops, and keep writing the same file");
    app.add_option(
           "--reconnect-for", a.reconnectForSec,
           "With --reconnect: give up after this many seconds without a camera; 0 = keep trying")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    app.add_option("--link-timeout", a.linkTimeoutSec,
                   "Seconds of silence after which the camera counts as lost")
        ->check(CLI::Range(0.5, 3600.0))
        ->capture_default_str();
    app.add_option("--stats-json", a.statsJson,
                   "Write the channel and viewer statistics to this JSON file");
    app.add_flag("-q,--quiet", a.quiet, "No live display");
    addFaultOptions(app, a.faults);
    addRecoveryFlag(app);
    app.add_option("--latency-budget", a.latencyBudgetMs,
                   "How long an incomplete frame is waited for, ms (0: from the round trip)")
        ->check(CLI::Range(0u, 2000u));
    return limitMax;
}

// What the options cannot check one by one, the secrets they name and the
// recorder's options made from them: false with err set when the viewer cannot
// start with them.
bool checkOptions(Args& a, const CLI::Option* limitMax, Passphrase& passphrase, std::string& err) {
    if (!resolveCredentials(a.account, a.password, a.passwordFile, err)) return false;
    if (!a.passphraseFile.empty() && !passphrase.load(a.passphraseFile, err)) return false;
    if (!checkWritable(a.view.output, err) ||
        (!a.statsJson.empty() && !checkWritable(a.statsJson, err))) {
        return false;
    }
    a.view.progress = !a.quiet;
    // Only a maximum the user typed is an error. With --recv-limit 100000 alone, the default
    // maximum of 65536 lies below it and is raised to 100000.
    if (a.recvLimitMaxKb < a.recvLimitKb) {
        if (limitMax->count() > 0) {
            err = "--recv-limit-max " + std::to_string(a.recvLimitMaxKb) +
                  " is below --recv-limit " + std::to_string(a.recvLimitKb);
            return false;
        }
        a.recvLimitMaxKb = a.recvLimitKb;
    }
    // Neither product overflows 32 bits: the options end at 262144 KB, which is 268435456 bytes.
    a.view.recvLimitBytes = a.recvLimitKb * 1024;
    a.view.recvLimitMaxBytes = a.recvLimitMaxKb * 1024;
    // Asked for at second 0 of the recording. The cast loses nothing, since the option's range
    // ends at 500.
    if (a.slowDownMs >= 0) a.view.slowDowns.emplace_back(0.0, static_cast<uint16_t>(a.slowDownMs));
    return true;
}

// The attempts to reach the camera: when the next one may start, and when there
// is to be none.
class Attempts {
  public:
    // awaySinceUs_ is initialised from start_, so start_ has to stay declared before it: members
    // are initialised in the order of their declaration.
    explicit Attempts(const Args& a) : a_(a), start_(steadyUs()), awaySinceUs_(start_) {}

    // --duration is over, or --reconnect-for since the camera was last there.
    bool outOfTime() const {
        // Two spans are measured: --duration from the start of the program, with the time spent
        // connecting and waiting included, and --reconnect-for from the last call of lostNow. A
        // value of 0 switches that limit off.
        const int64_t now = steadyUs();
        if (a_.view.durationSec > 0 &&
            now - start_ >= static_cast<int64_t>(a_.view.durationSec * 1e6))
            return true;
        return a_.reconnectForSec > 0 &&
               now - awaySinceUs_ >= static_cast<int64_t>(a_.reconnectForSec * 1e6);
    }
    // Says what failed and waits before the next attempt; false when there is to
    // be none.
    bool retryLater(const char* what) {
        // Asked before the message, so that no further attempt is announced when there will be
        // none.
        if (!a_.reconnect || g_stop.load() || outOfTime()) return false;
        std::fprintf(stderr, "viewer: %s; trying again in %.1f s\n", what, backoffMs_ / 1000.0);
        sleepUntil(steadyUs() + int64_t{backoffMs_} * 1000, g_stop);
        // Doubled after use, so the message above shows the wait that really follows. The waits
        // run 0.5, 1, 2, 4 and 8 s and then stay at 8 until lostNow.
        backoffMs_ = std::min(backoffMs_ * 2, kBackoffMaxMs);
        // Asked again because the wait is not shortened to fit the limits. With --reconnect-for 10
        // and attempts that fail at once, the first four waits take 7.5 s and the fifth runs past
        // the limit, so no attempt follows it.
        return !g_stop.load() && !outOfTime();
    }
    // The camera was there until now: the waits start short again.
    void lostNow() {
        backoffMs_ = kBackoffStartMs;
        awaySinceUs_ = steadyUs();
    }
    // Set by recordOnce at the first login. It selects the words "logged in again" on later visits
    // and lets report leave out the summary when there was no login at all.
    bool everLoggedIn = false;

  private:
    const Args& a_;
    const int64_t start_;
    // Begins at the start of the program, so --reconnect-for also limits the wait for a camera
    // that was never there.
    int64_t awaySinceUs_;
    int backoffMs_ = kBackoffStartMs;
};

// Connects a session to the camera: its sid, or -1 with end set to the exit code
// (or left empty when another attempt follows).
int connectCamera(const Args& a, const Passphrase& passphrase, Attempts& at,
                  std::optional<int>& end) {
    int sid = -1;
    vls_udp_options co;
    // Gives the fields that are not set below their values; as a plain local the struct would
    // start with undefined contents.
    vls_udp_options_init(&co);
    co.passphrase = passphrase.get();
    if (const int rc = vls_udp_connect_opts(a.host.c_str(), a.port, kConnectTimeoutMs, &co, &sid);
        rc < 0) {
        if (const char* why = encryptionProblem(rc, co.passphrase != nullptr)) {
            // Trying again cannot help: the two ends are set up differently.
            std::fprintf(stderr, "viewer: the camera at %s %s\n", hostPort(a.host, a.port).c_str(),
                         why);
            end = kExitEncryption;
            return -1;
        }
        const std::string what = "cannot reach a camera at " + hostPort(a.host, a.port) + ": " +
                                 resultText(rc) + reachHint(rc);
        if (at.retryLater(what.c_str())) return -1;
        // Ctrl-C is the user's own wish and not an unreachable camera, so it gets no error message
        // and the clean code.
        if (!g_stop.load()) std::fprintf(stderr, "viewer: %s\n", what.c_str());
        end = g_stop.load() ? kExitClean : kExitCameraLost;
        return -1;
    }
    const int linkMs = static_cast<int>(a.linkTimeoutSec * 1000);
    // The interval is a quarter of the link timeout but at most 250 ms, so that several fit into
    // the silence that counts as a loss. The default 5 s gives min(250, 1250) = 250 ms, the
    // smallest 0.5 s gives min(250, 125) = 125 ms.
    vls_set_keepalive(sid, std::min(250, linkMs / 4), linkMs);
    if (!applyFaults(sid, a.faults, 2)) {
        // The session is open from here on and this function has to close it when it fails. On
        // success it passes to the caller: logIn closes it when the login fails, recordOnce after
        // the recording.
        vls_close(sid);
        end = kExitUsage;
        return -1;
    }
    return sid;
}

// Logs in on sid: the channel's index, or -1 with sid closed and end set as for
// connectCamera.
int logIn(int sid, const Args& a, Attempts& at, std::optional<int>& end) {
    const int idx = login(sid, a);
    if (idx >= 0) return idx;
    // Closed before retryLater sleeps, so that no session is held during the wait; the next
    // attempt connects anew.
    vls_close(sid);
    // Asked before the error code is looked at, because a login broken off by Ctrl-C also comes
    // back negative and would pass for a camera that does not answer.
    if (g_stop.load()) {
        end = kExitClean;
        return -1;
    }
    // Not tried again even with --reconnect, since the next attempt would send the same account
    // and password.
    if (idx == AV_ER_LOGIN_REJECTED) {
        std::fprintf(stderr,
                     "viewer: the camera refused the login: check --account and the password\n");
        end = kExitRefused;
        return -1;
    }
    const std::string what = "no login answer from the camera: " + resultText(idx);
    if (at.retryLater(what.c_str())) return -1;
    std::fprintf(stderr, "viewer: %s (is it a camera of this program, and is it running?)\n",
                 what.c_str());
    end = kExitCameraLost;
    return -1;
}

// One visit to the camera: connects, logs in and records until the channel ends.
// The exit code, or none when another attempt follows.
std::optional<int> recordOnce(const Args& a, const Passphrase& passphrase, Recorder& rec,
                              Attempts& at) {
    std::optional<int> end;
    const int sid = connectCamera(a, passphrase, at, end);
    // end goes back just as connectCamera left it: with a code the loop in main stops, empty it
    // comes round for the next visit. The return after logIn works the same way.
    if (sid < 0) return end;
    const int idx = logIn(sid, a, at, end);
    if (idx < 0) return end;
    std::printf("viewer: %s %s, writing %s\n",
                at.everLoggedIn ? "logged in again to" : "logged in to",
                hostPort(a.host, a.port).c_str(), a.view.output.c_str());
    std::fflush(stdout);
    at.everLoggedIn = true;
    // rec is the same object on each visit, which is how a recording goes on in the same file
    // after a reconnect.
    rec.receive(idx);
    // The channel is stopped while its session is still open; closing the session comes after.
    avClientStop(idx);
    vls_close(sid);
    const ViewerReport& r = rec.report();
    // The order of these tests decides what --reconnect may do. A busy camera and a failed write
    // end the program first, then a stream that finished, a --duration that is over or Ctrl-C;
    // what remains is a lost camera, and that alone leads to another visit.
    if (r.busy) {
        std::fprintf(
            stderr,
            "viewer: camera busy: %u viewers; try again later, or ask for a larger --max-viewers\n",
            r.busyViewers);
        return kExitBusy;
    }
    if (r.writeFailed) return kExitFailed;
    if (r.endSeen || r.durationOver || g_stop.load()) return kExitClean;
    // Has to come before retryLater, which reads the time away and the wait. Otherwise an hour of
    // recording would count as an hour without a camera and use up a --reconnect-for of 60 at
    // once.
    at.lostNow();
    const std::string what = "lost the camera: " + resultText(r.closedCode);
    if (at.retryLater(what.c_str())) return std::nullopt;
    std::fprintf(stderr, "viewer: %s%s\n", what.c_str(),
                 a.reconnect ? "" : " (--reconnect logs in again when it is back)");
    return kExitCameraLost;
}

// Closes the file, prints the summary and writes the statistics: the exit code,
// exitCode unless that was clean and nothing could be written.
int report(const Args& a, Recorder& rec, bool everLoggedIn, int exitCode) {
    const ViewerReport r = rec.finish();
    if (everLoggedIn && !r.busy) printSummary(r, a.view.output);
    std::string err;
    if (!a.statsJson.empty() && !writeStatsJson(a.statsJson, r, err)) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        // An earlier failure is the more useful answer and is kept: a lost camera still exits with
        // 3 when the statistics cannot be written either.
        if (exitCode == kExitClean) exitCode = kExitFailed;
    }
    // A clean end with an empty recording counts as failed. Ctrl-C before the first login arrives
    // here too: it exits with 1 and no message, as nothing could have been expected to arrive.
    if (exitCode == kExitClean &&
        (r.writeFailed || (r.framesWritten == 0 && r.audioWritten == 0))) {
        if (everLoggedIn)
            std::fprintf(stderr, "viewer: nothing was written: no key frame or audio arrived\n");
        exitCode = kExitFailed;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    CLI::App app{
        "vidlane-viewer: receives a camera's video and audio over UDP and writes them "
        "into a Matroska file.\n"
        "Exit codes: 0 the stream ended (or --duration, Ctrl-C), 1 nothing could be "
        "written, 2 bad options or output, 3 the camera was lost or never reached, "
        "4 login refused, 5 camera busy, 6 wrong passphrase or one end encrypts and the other "
        "does not."};
    // The option belongs to app, so the pointer is good for as long as app is.
    const CLI::Option* limitMax = addOptions(app, a);
    CLI11_PARSE(app, argc, argv);
    av_log_set_level(AV_LOG_ERROR);

    std::string err;
    // Kept for the connects of --reconnect; wiped at exit.
    Passphrase passphrase;
    if (!checkOptions(a, limitMax, passphrase, err)) {
        std::fprintf(stderr, "viewer: %s\n", err.c_str());
        return kExitUsage;
    }
    // Done before the first connect, so that from then on Ctrl-C sets g_stop and the run still
    // gets to report and avDeInitialize.
    installStopHandlers();
    if (const int rc = avInitialize(1); rc < 0) {
        std::fprintf(stderr, "viewer: avInitialize: %s\n", resultText(rc).c_str());
        return kExitFailed;
    }
    Recorder rec(a.view, g_stop);
    // Made right before the loop, because its constructor starts the clocks of --duration and
    // --reconnect-for.
    Attempts at(a);
    std::optional<int> exitCode;
    while (!exitCode) exitCode = recordOnce(a, passphrase, rec, at);
    // The loop above ends only once exitCode holds a value, so it can be dereferenced here. report
    // may still change a clean code into a failure.
    const int code = report(a, rec, at.everLoggedIn, *exitCode);
    avDeInitialize();
    return code;
}
