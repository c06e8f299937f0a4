// vidlane-camera: serves video and audio from a media file or a live test source
// to up to --max-viewers viewers at once that connect over UDP.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <list>
#include <thread>

#include "common/media_sources.hpp"
#include "common/program.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "wire/camera_hub.hpp"
#include "wire/util.hpp"
#include "wire/viewer_login.hpp"

extern "C" {
#include <libavutil/log.h>
}

using namespace vidtools;

namespace {

// The options in one object that outlives everything using it: addOptions binds its members to the
// parser, checkOptions may still change it, and from then on the hub's source callback, the Server
// and the session threads only read it. That is why it needs no lock.
struct Args {
    std::string host = "0.0.0.0";
    uint16_t port = 0;
    std::string portFile;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    std::string passphraseFile;
    std::string file;
    bool noAudio = false;
    bool noVideo = false;
    LiveOptions live;
    std::string liveAudio = "opus";
    bool once = false;
    uint32_t loginTimeoutSec = 30;
    // 0 means the option was not given, and startListening then leaves the library's own limit
    // alone; the parser accepts nothing below 1.
    int queueKb = 0;
    size_t maxViewers = 8;
    size_t waitViewers = 1;
    bool loop = false;
    bool defaultPacing = false;
    FaultOptions faults;
};

// Channels beyond the viewers, for logins in progress and viewers being refused.
constexpr size_t kSpareChannels = 4;

void printHubCounters(const CameraHub& hub, int served) {
    const HubCounters& c = hub.counters();
    // The string built for the passes is a temporary that lives until printf returns, so its
    // c_str() is valid here. Two loops print as " (3 passes)", since the first pass is not counted
    // as a loop; with no loops nothing is added.
    std::printf(
        "camera: read %llu video and %llu audio frames%s; served %d viewers, refused %llu "
        "busy; %llu key-frame requests, %llu key frames made for them, %llu held back "
        "(one forced key frame a second per viewer); %llu packets could not be sent\n",
        static_cast<unsigned long long>(c.videoFrames.load()),
        static_cast<unsigned long long>(c.audioFrames.load()),
        c.loops.load() > 0 ? (" (" + std::to_string(c.loops.load() + 1) + " passes)").c_str() : "",
        served, static_cast<unsigned long long>(c.refused.load()),
        static_cast<unsigned long long>(c.keyRequests.load()),
        static_cast<unsigned long long>(c.keyForced.load()),
        static_cast<unsigned long long>(c.keyRequestsLimited.load()),
        static_cast<unsigned long long>(hub.unsendable()));
    std::fflush(stdout);
}

// A file takes precedence: when one is named, the live options are ignored. In the other
// direction, --no-video has no effect on the live source.
std::unique_ptr<MediaSource> openSource(const Args& a, std::string& err) {
    if (!a.file.empty()) return openFileSource(a.file, !a.noVideo, !a.noAudio, err);
    LiveOptions o = a.live;
    // --no-audio beats --audio, so "--no-audio --audio pcm" gives no audio. The last branch can
    // only be "opus", because the parser admits just the three names.
    o.audio = a.noAudio || a.liveAudio == "none" ? AudioCodec::None
              : a.liveAudio == "pcm"             ? AudioCodec::PcmS16le
                                                 : AudioCodec::Opus;
    return openLiveSource(o, err);
}

// rc is what the feed's wait() returned: 0 and 1 have their own wording, and other values are
// looked up as library results. Call it before the feed is released, as serveSession does.
void printViewerCounters(int n, const ViewerFeed& f, int rc) {
    const FeedCounters& c = f.counters();
    std::printf(
        "camera: viewer #%d left after %.1f s (%s): sent %llu video frames (%.2f MB) and "
        "%llu audio frames; %llu key-frame requests (%llu held back), %llu frames skipped "
        "to a key frame, %llu dropped as it fell behind (%llu retries), %llu audio frames "
        "dropped\n",
        n, f.seconds(),
        rc == 0   ? "end of media"
        : rc == 1 ? "camera stopping"
                  : resultText(rc).c_str(),
        static_cast<unsigned long long>(c.videoFrames.load()),
        static_cast<double>(c.videoBytes.load()) / 1e6,
        static_cast<unsigned long long>(c.audioFrames.load()),
        static_cast<unsigned long long>(c.keyRequests.load()),
        static_cast<unsigned long long>(c.keyRequestsLimited.load()),
        static_cast<unsigned long long>(c.skippedForKey.load()),
        static_cast<unsigned long long>(c.droppedQueueFull.load()),
        static_cast<unsigned long long>(c.queueFullRetries.load()),
        static_cast<unsigned long long>(c.audioDropped.load()));
    std::fflush(stdout);
}

// Shared by the accept loop and every session thread, hence the atomics. It holds references only,
// so serve() must join all sessions before this object, the hub or quit goes out of scope.
struct Server {
    const Args& a;
    CameraHub& hub;
    std::atomic<bool>& quit;
    std::atomic<int> served{0};  // viewers that were attached and have left
    // Numbers given out at login, so it runs ahead of served while viewers are connected.
    std::atomic<int> numbered{0};
};

// One accepted session, from login to the viewer leaving.
void serveSession(Server& s, int sid, uint64_t salt) {
    // Comes before the login so that the faults apply to the login traffic as well. No channel
    // exists yet, so closing the session is all the cleanup needed.
    if (!applyFaults(sid, s.a.faults, salt)) {
        vls_close(sid);
        return;
    }
    const int idx = startViewerChannel(sid, s.a.account, s.a.password, s.a.loginTimeoutSec, s.quit);
    if (idx < 0) {
        // Once quit is set a failed login is expected, as startViewerChannel watches the same
        // flag, so blaming the viewer's password would mislead.
        if (!s.quit.load()) {
            std::fprintf(stderr,
                         "camera: a viewer did not log in: %s (a wrong account or password, "
                         "or it gave up)\n",
                         resultText(idx).c_str());
        }
        vls_close(sid);
        return;
    }
    // A null feed has two causes, told apart by ended(): the media is over, or all places are
    // taken. Only the second gets the busy answer.
    std::shared_ptr<ViewerFeed> feed = s.hub.attach(idx);
    if (!feed && s.hub.ended()) {
        std::printf("camera: a viewer logged in after the end of the media\n");
    } else if (!feed) {
        std::printf(
            "camera: refused a viewer: camera busy: %zu viewers (raise --max-viewers to serve "
            "more)\n",
            s.a.maxViewers);
        std::fflush(stdout);
        // Must run while the channel is still up, because the answer travels over it; the shared
        // cleanup below then stops it.
        refuseBusy(idx, s.a.maxViewers);
    } else {
        // The atomic increment gives each viewer its own number even when two threads get here at
        // once.
        const int n = ++s.numbered;
        std::printf("camera: viewer #%d logged in (%zu of %zu)\n", n, s.hub.viewers(),
                    s.a.maxViewers);
        std::fflush(stdout);
        // Blocks this thread for the viewer's whole stay. The counters are printed before
        // release(), and served rises after it, so a nonzero served tells the accept loop that a
        // feed has already been let go.
        const int rc = feed->wait();
        printViewerCounters(n, *feed, rc);
        feed->release();
        ++s.served;
    }
    // Reached by served, refused and late viewers alike. The channel runs on top of the session,
    // so it is stopped first.
    avServStop(idx);
    vls_close(sid);
}

// Logs viewers refused for their encryption: the first few, then at most one line
// a second, so that a peer that keeps trying cannot flood the log; the lines held
// back are counted.
class RefusalLog {
  public:
    // Called from the accept loop only, so the members need no lock. Example: ten refusals print
    // at once; an eleventh 0.3 s after the tenth is only counted; one 1.2 s after the tenth prints
    // with "(and 1 more refused since the last line)".
    void note(int rc, bool encrypted) {
        ++total_;
        const int64_t now = steadyUs();
        // lastUs_ moves only when a line is printed. If held refusals moved it too, a peer
        // retrying several times a second would silence the log for good instead of leaving one
        // line a second.
        if (total_ > kBurst && now - lastUs_ < 1000000) {
            ++held_;
            return;
        }
        // encrypted describes this camera, not the viewer: when the camera encrypts, a mismatch
        // means the viewer does not, and the reverse.
        const char* why = rc == VLS_ER_PASSPHRASE ? "it uses another passphrase"
                          : encrypted ? "it does not encrypt (it has no --passphrase-file)"
                                      : "it encrypts and this camera does not";
        std::string more;
        if (held_ > 0)
            more = " (and " + std::to_string(held_) + " more refused since the last line)";
        std::fprintf(stderr, "camera: refused a viewer: %s%s\n", why, more.c_str());
        held_ = 0;
        lastUs_ = now;
    }
    // Includes the refusals whose lines were held back, so the closing report is complete.
    uint64_t total() const { return total_; }

  private:
    static constexpr uint64_t kBurst = 10;  // lines before the limit applies
    int64_t lastUs_ = 0;
    uint64_t held_ = 0;
    uint64_t total_ = 0;
};

// The session thread sets done as its last act, so the accept loop can join it without being held
// up by a viewer still connected.
struct SessionThread {
    std::thread t;
    std::atomic<bool> done{false};
};

// The options of the command line, their defaults those of a.
void addOptions(CLI::App& app, Args& a) {
    // Each option keeps a reference to its member, written during parsing, so a must stay in place
    // until then. capture_default_str() takes the value the member has right now for the help
    // text.
    app.add_option("--listen", a.host,
                   "Address or host name to listen on (:: for every IPv6 and IPv4 address)")
        ->capture_default_str();
    app.add_option("-p,--port", a.port, "UDP port; 0 picks a free one")->capture_default_str();
    app.add_option("--port-file", a.portFile, "Write the port listened on into this file");
    app.add_option("-a,--account", a.account, "Account a viewer must log in with")
        ->capture_default_str();
    app.add_option("--password", a.password,
                   "Password a viewer must give (visible to other users; prefer --password-file)");
    app.add_option("--password-file", a.passwordFile,
                   "Read the password from the first line of this file");
    app.add_option("--passphrase-file", a.passphraseFile,
                   "Encrypt every session with the passphrase in this file (10 to 1024 bytes; "
                   "viewers need the same one)");
    app.add_option("-f,--file", a.file,
                   "Media file to serve; without it the live test source is used")
        ->check(CLI::ExistingFile);
    app.add_flag("--no-audio", a.noAudio, "Send video only");
    app.add_flag("--no-video", a.noVideo, "File: send audio only");
    const char* live = "Live test source";
    app.add_option("--width", a.live.width, "Picture width")->capture_default_str()->group(live);
    app.add_option("--height", a.live.height, "Picture height")->capture_default_str()->group(live);
    app.add_option("--fps", a.live.fps, "Frames per second")->capture_default_str()->group(live);
    app.add_option("--bitrate", a.live.bitrateKbps, "Video bit rate, kbit/s")
        ->capture_default_str()
        ->group(live);
    app.add_option("--gop", a.live.gopFrames, "Frames between key frames")
        ->capture_default_str()
        ->group(live);
    app.add_option("--audio", a.liveAudio, "Audio codec")
        ->check(CLI::IsMember({"opus", "pcm", "none"}))
        ->capture_default_str()
        ->group(live);
    app.add_option("--duration", a.live.durationSec, "Seconds of media; 0 = no end")
        ->capture_default_str()
        ->group(live);
    app.add_flag("--once", a.once, "Exit once the viewers served have left");
    // The ranges here and on --wait-viewers bound each value alone; how the two relate is tested
    // in checkOptions.
    app.add_option("--max-viewers", a.maxViewers,
                   "Viewers served at once; one more is told the camera is busy")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--wait-viewers", a.waitViewers,
                   "Start the media once this many viewers have logged in")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_flag("--loop", a.loop, "Play the file again from its start at its end");
    app.add_option("--login-timeout", a.loginTimeoutSec, "Seconds a connected viewer has to log in")
        ->capture_default_str();
    app.add_option("--queue-kb", a.queueKb, "Send queue limit in KB (library default 2048)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_flag("--default-pacing", a.defaultPacing,
                 "Keep the library's default pauses instead of pacing each viewer at 1.5 times "
                 "the stream's bit rate");
    addFaultOptions(app, a.faults);
    addRecoveryFlag(app);
}

// What the options cannot check one by one, and the secrets they name: false with
// err set when the camera cannot start with them.
bool checkOptions(Args& a, Passphrase& passphrase, std::string& err) {
    if (!resolveCredentials(a.account, a.password, a.passwordFile, err)) return false;
    // Without the option the passphrase stays unloaded, and startListening takes a null get() to
    // mean no encryption.
    if (!a.passphraseFile.empty() && !passphrase.load(a.passphraseFile, err)) return false;
    // With --wait-viewers 3 and --max-viewers 2, a third viewer would be turned away as busy while
    // the first two wait for the media to start. Equal values are fine.
    if (a.waitViewers > a.maxViewers) {
        err = "--wait-viewers " + std::to_string(a.waitViewers) + " is more than --max-viewers " +
              std::to_string(a.maxViewers);
        return false;
    }
    return true;
}

HubOptions hubOptions(const Args& a) {
    HubOptions ho;
    ho.maxViewers = a.maxViewers;
    ho.startAfter = a.waitViewers;
    // Looping applies to files only; with the live source --loop is dropped without an error, and
    // --duration alone sets its end.
    ho.loop = a.loop && !a.file.empty();
    ho.live = a.file.empty();
    return ho;
}

// fd is -1 while no listener is open, and serve() puts it back to -1 after closing. bound is the
// real port, which differs from the requested one when that was 0.
struct Listener {
    int fd = -1;
    unsigned short bound = 0;
    bool encrypted = false;
};

// Initialises the library and opens the listener, whose key the passphrase
// becomes (it is wiped then), and says where the camera listens. False, once it
// has said why, when it cannot.
bool startListening(const Args& a, const CameraHub& hub, Passphrase& passphrase, Listener& l) {
    // With the default 8 viewers this asks for 12 channels. The cast cannot overflow, as the
    // parser caps the viewers at 256. acceptViewers uses the same sum as its session limit, so
    // change both together.
    if (const int rc = avInitialize(static_cast<int>(a.maxViewers + kSpareChannels)); rc < 0) {
        std::fprintf(stderr, "camera: avInitialize: %s\n", resultText(rc).c_str());
        return false;
    }
    if (a.queueKb > 0) avServSetMaxBufSize(a.queueKb);
    vls_udp_options lo;
    // Fills in the defaults first; the fields set below would be overwritten if this came later.
    vls_udp_options_init(&lo);
    lo.passphrase = passphrase.get();
    lo.report_refusals = 1;
    const int openRc = vls_udp_listener_open_opts(a.host.c_str(), a.port, &lo, &l.fd, &l.bound);
    // The listener has derived what it needs from the passphrase.
    lo.passphrase = nullptr;
    // Read before wipe(), while get() still tells whether a passphrase was loaded. The wipe comes
    // ahead of the error check so that the secret is cleared on failure too.
    l.encrypted = passphrase.get() != nullptr;
    passphrase.wipe();
    if (openRc < 0) {
        std::fprintf(stderr,
                     "camera: cannot listen on %s: %s (is the port in use, or the "
                     "address not one of this machine's?)\n",
                     hostPort(a.host, a.port).c_str(), resultText(openRc).c_str());
        // main returns at once when this function fails and does not reach its own avDeInitialize,
        // so the library is shut down here.
        avDeInitialize();
        return false;
    }
    if (!l.encrypted && !loopbackOnly(a.host)) {
        std::fprintf(stderr,
                     "camera: warning: listening on %s without --passphrase-file: the "
                     "password and the media cross the network in the clear, and anyone on the "
                     "path can read or alter them\n",
                     hostPort(a.host, l.bound).c_str());
    }
    // The rate is in bytes per second: 250000 prints as 2000 kbit/s. main sets it before calling
    // this function.
    std::printf(
        "camera: listening on %s (%s), up to %zu viewers, %s%s\n",
        hostPort(a.host, l.bound).c_str(), a.file.empty() ? "live test source" : a.file.c_str(),
        a.maxViewers,
        a.defaultPacing
            ? "default pacing"
            : ("paced at " + std::to_string(hub.sendRate() * 8 / 1000) + " kbit/s each").c_str(),
        l.encrypted ? ", sessions encrypted" : "");
    std::fflush(stdout);
    if (!a.portFile.empty()) {
        const std::string tmp = a.portFile + ".tmp";
        // The unnamed stream is closed at the end of this statement, so the number is flushed
        // before the rename. A script waiting for the port file then does not find it under its
        // final name half written.
        std::ofstream(tmp) << l.bound << "\n";
        std::rename(tmp.c_str(), a.portFile.c_str());
    }
    return true;
}

// Accepts viewers until the camera is to stop (Ctrl-C, the media over, --once
// done), each session on a thread of its own in sessions. 0, or 1 when the
// listener failed.
int acceptViewers(Server& server, const Listener& l, const std::atomic<int>& hubResult,
                  std::list<SessionThread>& sessions, RefusalLog& refusals) {
    const Args& a = server.a;
    uint64_t salt = 0;
    // The accept timeout of 100 ms sets the pace: stop requests, finished sessions and the end of
    // the media are noticed about that often even when nobody connects.
    for (;;) {
        if (g_stop.load()) server.quit.store(true);
        // Without the served test, --once would end the camera at startup, when there are no
        // viewers yet either.
        if (a.once && server.served.load() > 0 && server.hub.viewers() == 0)
            server.quit.store(true);
        // Joining here frees the thread and its place in the list, which the session limit below
        // counts.
        sessions.remove_if([](SessionThread& t) {
            if (!t.done.load()) return false;
            t.t.join();
            return true;
        });
        // hubResult is -1 while the hub runs and takes its result when run() returns, so 0 or more
        // means the media is finished.
        if (server.quit.load() || hubResult.load() >= 0) return 0;
        int sid = -1;
        const int rc = vls_udp_accept(l.fd, 100, &sid);
        if (rc == VLS_ER_TIMEOUT) continue;
        // A viewer refused for its encryption says nothing about the listener, so the loop goes
        // on; other errors end it with 1.
        if (rc == VLS_ER_PASSPHRASE || rc == VLS_ER_ENCRYPTION_MISMATCH) {
            refusals.note(rc, l.encrypted);
            continue;
        }
        if (rc < 0) {
            std::fprintf(stderr, "camera: accept: %s\n", resultText(rc).c_str());
            return 1;
        }
        // The list also counts viewers still logging in or being refused. With the defaults a
        // thirteenth session is closed before any login, so it gets no busy answer.
        if (sessions.size() >= a.maxViewers + kSpareChannels) {
            // Every channel is taken by viewers and logins in progress.
            vls_close(sid);
            continue;
        }
        // The thread keeps a reference to its own list element, so the container must not move
        // elements; a std::list leaves them in place when others are added or removed. The salt is
        // raised here while the lambda is built, so the new thread does not touch the shared
        // variable.
        SessionThread& t = sessions.emplace_back();
        t.t = std::thread([&server, &t, sid, s = ++salt] {
            serveSession(server, sid, s);
            t.done.store(true);
        });
    }
}

// Serves the media to viewers until it ends or the camera stops, lets the viewers
// being served take the end of the stream, and reports. The exit code.
int serve(const Args& a, CameraHub& hub, Listener& l) {
    std::atomic<bool> quit{false};
    std::atomic<int> hubResult{-1};
    // The hub runs on its own thread because accepting blocks this one; hubResult is how the
    // accept loop learns that the media has ended.
    std::thread pump([&] { hubResult.store(hub.run(quit)); });
    Server server{a, hub, quit};
    std::list<SessionThread> sessions;
    RefusalLog refusals;
    int exitCode = acceptViewers(server, l, hubResult, sessions, refusals);
    // The media is over or the camera stops: no new viewers; those being served
    // get the end of the stream and time to take it.
    vls_udp_listener_close(l.fd);
    l.fd = -1;
    // If the hub is still running, quit is what makes run() return, and the join below would
    // otherwise hang. When the media ended by itself quit stays false, so viewers can take what is
    // still queued.
    if (hubResult.load() < 0 || exitCode != 0) quit.store(true);
    pump.join();
    for (SessionThread& t : sessions) {
        // Polls instead of joining directly, so that Ctrl-C during this wait still reaches the
        // sessions through quit.
        while (!t.done.load()) {
            if (g_stop.load()) quit.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        t.t.join();
    }
    // A result of 2 from the hub makes the program fail even when the accept loop ended normally.
    // The totals are printed only now, with all threads joined, so they no longer change.
    if (hubResult.load() == 2) exitCode = 1;
    printHubCounters(hub, server.served.load());
    if (refusals.total() > 0) {
        std::printf("camera: refused %llu viewers whose encryption did not match\n",
                    static_cast<unsigned long long>(refusals.total()));
    }
    return exitCode;
}

}  // namespace

// Exit codes: 2 for options that do not fit together or secrets that cannot be read, 1 for a
// source, listener or serving failure, 0 for a normal end; parser errors return the parser's own
// code.
int main(int argc, char** argv) {
    Args a;
    CLI::App app{
        "vidlane-camera: serves video and audio to viewers over UDP, up to --max-viewers at once.\n"
        "The media comes from a file (H.264/H.265 video, AAC/Opus/PCM audio, any "
        "container FFmpeg reads), sent in real time, or from a live test source."};
    addOptions(app, a);
    CLI11_PARSE(app, argc, argv);
    av_log_set_level(AV_LOG_ERROR);

    std::string err;
    Passphrase passphrase;
    if (!checkOptions(a, passphrase, err)) {
        std::fprintf(stderr, "camera: %s\n", err.c_str());
        return 2;
    }
    // The callback refers to a, which is declared earlier and therefore destroyed after the hub.
    CameraHub hub([&a](std::string& e) { return openSource(a, e); }, hubOptions(a));
    // Fail before listening when the source cannot be opened.
    if (!hub.open(err)) {
        std::fprintf(stderr, "camera: %s\n", err.c_str());
        return 1;
    }
    // Needs the opened source for its bit rate, and must come before startListening, which prints
    // the resulting rate. With --default-pacing no rate is set.
    if (!a.defaultPacing) hub.setSendRate(sendRateFor(hub.bitRate()));
    installStopHandlers();
    Listener listener;
    if (!startListening(a, hub, passphrase, listener)) return 1;
    const int exitCode = serve(a, hub, listener);
    // Safe to place here because serve() returns only after every session thread has stopped its
    // channel and been joined.
    avDeInitialize();
    return exitCode;
}
