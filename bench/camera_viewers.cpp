// One vidlane-camera process feeding 1, 4, 16 and 32 viewers at 4 Mbit/s over UDP
// on loopback. Each stage starts a fresh camera with a CBR clip made by ffmpeg,
// logs the viewers in (threads of this process, a session and channel each), lets
// the clip play once and reads the camera's CPU time and peak resident memory from
// /proc. Prints delivered frames per viewer, and camera CPU and memory per added
// viewer against the one-viewer stage of the same run.
// Usage: vidlane_bench_camera_viewers [--camera PATH] [--seconds S] [--viewers 1,4,16,32]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

// Each stage in main is one runStage call: it spawns the camera, waits for its port file, runs one
// runViewer thread per viewer and folds their ViewerResult counts into a Stage. rawUdpBaseline
// then fills the raw fields of that Stage, main prints the row and keeps the Stage, since the
// first finished one is the base for later rows. Viewer threads share only the login counter; each
// writes its own result slot, which is read after the join. The clip, the password file and
// avInitialize must all come before the first stage.
extern char** environ;

namespace {

constexpr uint32_t kCtrlEndOfStream = 0x1001;
// Both message types are told apart in runViewer, which also checks the payload length before it
// trusts the type.
constexpr uint32_t kCtrlFrameSize = 0x1004;
// Upper bound for a stage, passed both to the camera as --max-viewers and to avInitialize; main
// clamps larger --viewers entries to it.
constexpr int kMaxViewers = 32;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds (user + system) of a process, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name sits in parentheses and may itself hold spaces or ')', so counting fields
    // is only reliable after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping ") " makes the first token field 3, the process state, which is why the loop starts
    // at 3.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both fields are in clock ticks. At 100 ticks a second, 250 user and 50 system ticks give 3.0
    // s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:").
long statusKiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    while (in >> k) {
        // The key is compared as a whole token, so the caller must include the colon. A missing
        // key or an unreadable file ends in the 0 below.
        if (k == key) {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

// Polls every 100 ms, so tenths = 100 waits about 10 s. A file that exists but is still empty does
// not count: a nonzero number must parse.
bool waitFile(const std::string& path, int tenths) {
    for (int i = 0; i < tenths; ++i) {
        std::ifstream in(path);
        unsigned port = 0;
        if (in >> port && port > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct ViewerResult {
    // 0 after a successful login, negative otherwise; runStage leaves failed viewers out of the
    // frame statistics.
    int loginResult = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t incomplete = 0;
    uint32_t announced = 0;  // frames the camera says it sent to this viewer
    bool ended = false;
};

uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    // The top byte is widened to unsigned before the shift, because u[3] promotes to int and a
    // value of 128 or more would not fit after << 24. Bytes 2C 01 00 00 give 300.
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// One viewer: logs in, takes every frame and audio frame until the end message.
void runViewer(unsigned short port, const std::string& pw, double limitSec,
               std::atomic<int>& loggedIn, ViewerResult& r) {
    int sid = -1;
    if (vls_udp_connect("127.0.0.1", port, 5000, &sid) != 0) {
        r.loginResult = -1;
        // Failures count too: runStage spins until the counter reaches the number of viewers and
        // would otherwise wait forever.
        ++loggedIn;
        return;
    }
    const int idx = avClientStart(sid, "admin", pw.c_str(), 20, nullptr, 0);
    // A valid channel index can be any non-negative number, so it is folded to 0 to leave one
    // success value.
    r.loginResult = idx < 0 ? idx : 0;
    ++loggedIn;
    if (idx < 0) {
        vls_close(sid);
        return;
    }
    std::vector<char> frame(8u << 20);
    std::vector<char> info(65536);
    char audio[1280];
    char ab[64];
    char ctrl[1024];
    const auto start = Clock::now();
    // The limit runs from the login and ends a viewer whose end message never comes; runStage
    // passes the clip length plus 20 s.
    while (secondsSince(start) < limitSec) {
        bool busy = false;
        int actual = 0;
        uint32_t expected = 0, infoSize = 0, frmNo = 0;
        // Delivered, lost and incomplete frames each account for one announced frame and mark the
        // pass as busy. No data leaves it idle, and any other error leaves the loop for the
        // clean-up below.
        const int rc =
            avRecvFrameData2(idx, frame.data(), static_cast<int>(frame.size()), &actual, &expected,
                             info.data(), static_cast<uint32_t>(info.size()), &infoSize, &frmNo);
        if (rc >= 0) {
            ++r.delivered;
            busy = true;
        } else if (rc == AV_ER_FRAME_LOST) {
            ++r.lost;
            busy = true;
        } else if (rc == AV_ER_INCOMPLETE_FRAME) {
            ++r.incomplete;
            busy = true;
        } else if (rc != AV_ER_NO_DATA_YET) {
            break;
        }
        uint32_t afn = 0;
        while (avRecvAudioData(idx, audio, sizeof audio, ab, sizeof ab, &afn) >= 0) busy = true;
        uint32_t type = 0;
        const int c = avRecvIOCtrl(idx, &type, ctrl, sizeof ctrl, 0);
        if (c >= 4 && type == kCtrlFrameSize) {
            // Not expected at 4 Mbit/s: the default limit holds its key frames.
        } else if (c >= 8 && type == kCtrlEndOfStream) {
            r.announced = le32(ctrl);
            r.ended = true;
        }
        // The end message can overtake the last frames, so the loop goes on until the counts add
        // up. With 240 announced, 238 delivered and 1 lost, it waits for one more.
        if (r.ended && r.delivered + r.lost + r.incomplete >= r.announced) break;
        // Sleeps only after a pass that found no media, so a backlog is drained at full speed.
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    avClientStop(idx);
    vls_close(sid);
}

// The baseline: a child process that sends each of n receivers the same bit rate
// in datagrams of the library's size, paced every 10 ms, with nothing else to do.
// Returns its CPU as a percentage of a core, and the share of bytes received.
double rawUdpBaseline(int n, double seconds, double mbps, double& received) {
    constexpr size_t kDatagram = 1048;
    std::vector<int> rx;
    std::vector<sockaddr_in> to;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int buf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        // The port stays 0, so the kernel picks a free one; getsockname below writes it back into
        // the address the sender will use.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        rx.push_back(fd);
        to.push_back(a);
    }
    // At 4.064 Mbit/s this is 5080 bytes.
    const double perTick = mbps * 1e6 / 8 / 100;  // bytes per receiver every 10 ms
    const auto ticks = static_cast<int>(seconds * 100);
    // Everything the child needs is made before the fork: it allocates nothing.
    std::vector<char> d(kDatagram, 'x');
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = tx;
        // Carries the bytes that do not fill a datagram into the next tick, which keeps the
        // average rate exact. With 5080 bytes a tick, the first sends 4 datagrams and keeps 888
        // bytes; the second has 5968, sends 5 and keeps 728.
        double owed = 0;
        auto next = Clock::now();
        for (int t = 0; t < ticks; ++t) {
            owed += perTick;
            for (; owed >= kDatagram; owed -= kDatagram) {
                for (const sockaddr_in& a : to) {
                    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                           sizeof a);
                }
            }
            // Deadlines are absolute, so time spent in sendto does not add up to a slower rate.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, so buffered
        // output is not printed twice.
        _exit(0);
    }
    close(tx);
    uint64_t bytes = 0;
    std::vector<pollfd> fds;
    for (int fd : rx) fds.push_back({fd, POLLIN, 0});
    char buf[2048];
    rusage ru{};
    for (;;) {
        // The 20 ms timeout lets the loop reach wait4 and notice the child's exit even when no
        // datagram arrives.
        if (poll(fds.data(), fds.size(), 20) > 0) {
            for (pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                for (ssize_t r; (r = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    bytes += static_cast<uint64_t>(r);
            }
        }
        int status = 0;
        // Reaps the child and fills ru with its usage alone, so the receiving work of this process
        // is not charged to the sender.
        if (wait4(pid, &status, WNOHANG, &ru) == pid) break;
    }
    // Datagrams may have arrived between the last drain and the child's exit; they are counted
    // before the sockets close.
    for (pollfd& p : fds) {
        for (ssize_t r; (r = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            bytes += static_cast<uint64_t>(r);
        close(p.fd);
    }
    // Repeats the child's arithmetic instead of asking it: 5080 bytes over 500 ticks make 2423
    // whole datagrams for each receiver.
    const double sent =
        static_cast<double>(static_cast<uint64_t>(perTick * ticks / kDatagram)) * kDatagram * n;
    received = sent > 0 ? static_cast<double>(bytes) / sent : 0;
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return 100.0 * cpu / seconds;
}

// Results of one stage. runStage fills everything but the two raw fields, which main takes from
// rawUdpBaseline.
struct Stage {
    int viewers = 0;
    double cpuPctOfCore = 0;  // camera, while the clip played
    long rssPeakKiB = 0;
    long rssIdleKiB = 0;
    uint64_t minDelivered = 0, maxDelivered = 0;
    uint32_t announced = 0;
    uint64_t lostOrIncomplete = 0;
    int loginFailures = 0;
    double streamSec = 0;
    double rawCpuPct = 0;
    double rawReceived = 0;
};

bool runStage(const std::string& cameraPath, const std::string& dir, const std::string& clip,
              const std::string& pw, int n, double clipSec, Stage& st) {
    const std::string portFile = dir + "/port" + std::to_string(n);
    const std::string pwFile = dir + "/pw";
    // The same directory serves all stages, and a viewer count may be repeated. A leftover file
    // would make waitFile accept the port of a camera that is gone.
    std::remove(portFile.c_str());
    std::vector<std::string> args = {cameraPath,
                                     "--listen",
                                     "127.0.0.1",
                                     "--port-file",
                                     portFile,
                                     "--password-file",
                                     pwFile,
                                     "--max-viewers",
                                     std::to_string(kMaxViewers),
                                     "--wait-viewers",
                                     std::to_string(n),
                                     "-f",
                                     clip};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keeps the camera's standard output out of the result table; its error output still shows.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, cameraPath.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", cameraPath.c_str());
        return false;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (!waitFile(portFile, 100)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "the camera did not start\n");
        return false;
    }
    unsigned port = 0;
    std::ifstream(portFile) >> port;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    st.viewers = n;
    // Sampled before any viewer thread exists, so it is the memory of a camera without viewers.
    st.rssIdleKiB = statusKiB(pid, "VmRSS:");
    // Sized once and never resized, because every thread holds a reference to its element.
    std::vector<ViewerResult> results(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    std::atomic<int> loggedIn{0};
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(runViewer, static_cast<unsigned short>(port), pw, clipSec + 20,
                             std::ref(loggedIn), std::ref(results[static_cast<size_t>(i)]));
    }
    while (loggedIn.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken after every login attempt has finished, so the CPU spent on logins stays out of the
    // figure.
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = Clock::now();
    // The clip plays once: its end is the end of the measurement.
    for (std::thread& t : threads) t.join();
    st.streamSec = secondsSince(t0);
    // The camera has not been waited for yet, so its pid cannot be reused and its CPU counters
    // stay readable even if it has already exited.
    const double cpu1 = cpuSeconds(pid);
    st.rssPeakKiB = statusKiB(pid, "VmHWM:");
    st.cpuPctOfCore = st.streamSec > 0 ? 100.0 * (cpu1 - cpu0) / st.streamSec : 0;
    // Start value for the minimum; if every login failed it is still there and is turned into 0
    // below.
    st.minDelivered = UINT64_MAX;
    for (const ViewerResult& r : results) {
        if (r.loginResult != 0) {
            ++st.loginFailures;
            continue;
        }
        st.minDelivered = std::min(st.minDelivered, r.delivered);
        st.maxDelivered = std::max(st.maxDelivered, r.delivered);
        st.announced = std::max(st.announced, r.announced);
        st.lostOrIncomplete += r.lost + r.incomplete;
    }
    if (st.minDelivered == UINT64_MAX) st.minDelivered = 0;
    // Gives the camera about 10 s to exit by itself, then asks with SIGTERM and waits without a
    // limit.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cameraPath;
    double clipSec = 8;
    std::vector<int> stages = {1, 4, 16, 32};
    // Arguments are read in pairs: an unknown option is skipped with its value, and a last
    // argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--camera") {
            cameraPath = argv[i + 1];
        } else if (k == "--seconds") {
            clipSec = std::atof(argv[i + 1]);
        } else if (k == "--viewers") {
            stages.clear();
            std::stringstream ss(argv[i + 1]);
            std::string v;
            while (std::getline(ss, v, ','))
                stages.push_back(std::min(kMaxViewers, std::atoi(v.c_str())));
        }
    }
    if (cameraPath.empty()) {
        char self[4096] = {};
        // readlink does not terminate the string, so the returned length sets its end.
        const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir =
            len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string(argv[0]);
        dir = dir.substr(0, dir.rfind('/'));
        cameraPath = dir + "/../tools/vidlane-camera";
    }
    if (access(cameraPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no camera program at %s (build the tools, or give --camera)\n",
                     cameraPath.c_str());
        return 1;
    }
    // Must be a writable array: mkdtemp replaces the X's in place, and dir points into it.
    char tmpl[] = "/tmp/vidlane-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    const std::string clip = std::string(dir) + "/clip.mp4";
    // 4 Mbit/s of constant-rate H.264 at 720p30 with 64 kbit/s of AAC.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t " +
        std::to_string(clipSec) +
        " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -b:v 4M -minrate 4M -maxrate 4M "
        "-bufsize 2M -x264-params nal-hrd=cbr -c:a aac -b:a 64k -ac 1 " +
        clip;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    const std::string pw = "bench" + std::to_string(getpid() % 100000);
    // The temporary stream closes at the end of this statement, so the password is on disk before
    // a camera is started.
    std::ofstream(std::string(dir) + "/pw") << pw << "\n";
    avInitialize(kMaxViewers);
    std::printf(
        "one camera process, %.0f s clip of 4 Mbit/s H.264 720p30 + 64 kbit/s AAC, UDP on "
        "loopback; viewers are threads of this process; baselines: the 1-viewer stage, and "
        "a process sending the same bit rate to as many raw UDP sockets\n",
        clipSec);
    std::printf("%8s %14s %9s %10s %11s %9s %10s %9s %13s %9s %12s\n", "viewers", "frames/viewer",
                "lost+inc", "cpu %core", "cpu/viewer", "cpu vs 1", "raw %core", "vs raw",
                "rss peak MiB", "rss idle", "+KiB/viewer");
    std::vector<Stage> done;
    for (int n : stages) {
        Stage st;
        // A failed start ends the run early but keeps the rows already printed and still reaches
        // the clean-up.
        if (!runStage(cameraPath, dir, clip, pw, n, clipSec, st)) break;
        // 4.064 is the 4 Mbit/s of video plus 64 kbit/s of audio. The baseline is capped at 5 s,
        // which is enough for a percentage of a core.
        st.rawCpuPct = rawUdpBaseline(n, std::min(clipSec, 5.0), 4.064, st.rawReceived);
        // The base is the first finished stage, whatever its viewer count; that stage is compared
        // with itself and shows a ratio of 1.
        const Stage& base = done.empty() ? st : done.front();
        // Peak growth divided by the viewers added: 20000 KiB at 1 viewer and 20600 at 4 give 200
        // KiB each. Stages no larger than the base show 0.
        const double perAdded =
            st.viewers > base.viewers
                ? static_cast<double>(st.rssPeakKiB - base.rssPeakKiB) / (st.viewers - base.viewers)
                : 0;
        char frames[64];
        std::snprintf(frames, sizeof frames, "%llu..%llu/%u",
                      static_cast<unsigned long long>(st.minDelivered),
                      static_cast<unsigned long long>(st.maxDelivered), st.announced);
        std::printf("%8d %14s %9llu %10.1f %11.2f %9.2f %10.1f %9.1f %13.1f %9.1f %12.0f%s\n",
                    st.viewers, frames, static_cast<unsigned long long>(st.lostOrIncomplete),
                    st.cpuPctOfCore, st.cpuPctOfCore / st.viewers,
                    base.cpuPctOfCore > 0 ? st.cpuPctOfCore / base.cpuPctOfCore : 0, st.rawCpuPct,
                    st.rawCpuPct > 0 ? st.cpuPctOfCore / st.rawCpuPct : 0,
                    static_cast<double>(st.rssPeakKiB) / 1024,
                    static_cast<double>(st.rssIdleKiB) / 1024, perAdded,
                    st.loginFailures > 0 ? "  (logins failed)" : "");
        std::fflush(stdout);
        // Comes after the last use of base, which may refer to an element of done that this call
        // can move.
        done.push_back(st);
    }
    avDeInitialize();
    std::string rm = std::string("rm -rf ") + dir;
    if (std::system(rm.c_str()) != 0) return 1;
    return 0;
}
