/*
 * Provides the clocks, the stop signal, the reading of secrets, the loopback test, the fault
 * options and the result texts. The signal handler sets g_stop, and sleepUntil() watches the flag
 * its caller passes, so a long sleep ends soon after Ctrl-C. Functions that can refuse their input
 * return false and put the reason in err, without the secret itself. Fault options are first bound
 * to a FaultOptions by addFaultOptions(), filled when the command line is parsed, and then applied
 * to one session by applyFaults().
 */
#include "common/util.hpp"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string.h>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"

namespace vidtools {

std::atomic<bool> g_stop{false};

// Monotonic, so it suits deadlines and intervals; its zero point is arbitrary and means nothing on
// another machine.
int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time can jump when the system clock is set, so use it for comparing with other
// machines and not for timeouts.
int64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool sleepUntil(int64_t untilUs, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return false;
        const int64_t left = untilUs - steadyUs();
        if (left <= 0) return true;
        // A step lasts at most 20 ms, which bounds how late a stop request is noticed. The time
        // left is computed afresh on each turn, so oversleeping does not add up.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, 20000)));
    }
}

namespace {
std::atomic<int> g_signals{0};  // lock-free, so usable in a signal handler

// Runs in signal context, so it keeps to lock-free atomics, write() and _exit(), which are allowed
// there; printf or a lock could deadlock.
void onStopSignal(int) {
    // fetch_add returns the old count: 0 for the first signal, which goes on, and 1 for the
    // second, which exits. SIGINT and SIGTERM share the count. 130 is the shell's usual status for
    // SIGINT, 128 + 2.
    if (g_signals.fetch_add(1) > 0) _exit(130);
    g_stop.store(true);
    static const char msg[] = "\nstopping (Ctrl-C again to quit at once)\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
}
}  // namespace

void installStopHandlers() {
    // The zeroed flags leave SA_RESTART off, so a blocking system call can return early with EINTR
    // when a signal arrives.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool resolveCredentials(const std::string& account, std::string& password,
                        const std::string& passwordFile, std::string& err) {
    if (!passwordFile.empty()) {
        if (!password.empty()) {
            err = "give either --password or --password-file, not both";
            return false;
        }
        std::ifstream in(passwordFile);
        if (!in || !std::getline(in, password)) {
            err = "cannot read a password from " + passwordFile;
            return false;
        }
        // getline drops the newline but keeps the carriage return of a file with Windows line
        // ends, which would otherwise become part of the password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    if (password.empty()) {
        err = "a password is needed: --password or --password-file (there is no default)";
        return false;
    }
    if (password.size() > 15) {
        err = "the password is longer than 15 characters, the most a login carries";
        return false;
    }
    if (account.empty() || account.size() > 15) {
        err = "the account must have 1 to 15 characters";
        return false;
    }
    return true;
}

void Passphrase::wipe() {
    // A plain memset could be removed by the compiler as a dead store; explicit_bzero is not.
    explicit_bzero(buf_, sizeof buf_);
    size_ = 0;
}

// Any earlier passphrase is wiped first, so after a failure the object holds none and get()
// returns null.
bool Passphrase::load(const std::string& path, std::string& err) {
    wipe();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot read the passphrase file " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the longest file taken shows that it is too long.
    size_t n = 0;
    // Stands for any refusal, not just a failed read. The later checks test it so that the first
    // message in err is kept.
    bool readFailed = false;
    while (n < sizeof buf_) {
        const ssize_t r = ::read(fd, buf_ + n, sizeof buf_ - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            readFailed = true;
            err = "cannot read the passphrase file " + path + ": " + std::strerror(errno);
        }
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    // A full buffer means at least 1027 bytes, more than 1024 plus "\r\n". A file of 1025 bytes
    // without a newline does not fill it and is caught by the length check further down.
    if (!readFailed && n == sizeof buf_) {
        err = "the passphrase in " + path + " is longer than " + std::to_string(kMax) + " bytes";
        readFailed = true;
    }
    if (!readFailed && n > 0 && buf_[n - 1] == '\n') {
        --n;
        if (n > 0 && buf_[n - 1] == '\r') --n;
    }
    if (!readFailed && std::memchr(buf_, '\0', n) != nullptr) {
        err = "the passphrase in " + path + " holds a NUL byte";
        readFailed = true;
    } else if (!readFailed && n < 10) {
        err = "the passphrase in " + path + " is too short: it needs at least 10 bytes (" +
              std::to_string(n) + " found)";
        readFailed = true;
    } else if (!readFailed && n > kMax) {
        err = "the passphrase in " + path + " is longer than " + std::to_string(kMax) + " bytes";
        readFailed = true;
    }
    if (readFailed) {
        wipe();
        return false;
    }
    // Clears the dropped newline bytes and ends the string. n is at most 1024 here, so at least
    // three zero bytes follow it.
    explicit_bzero(buf_ + n, sizeof buf_ - n);
    size_ = n;
    return true;
}

// A name may resolve to several addresses, and one outside loopback is enough for false. An empty
// host or a failed lookup also gives false.
bool loopbackOnly(const std::string& host) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool loopback = true;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            loopback = loopback && (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
            const bool mapped127 = IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
            loopback = loopback && (IN6_IS_ADDR_LOOPBACK(&a6) || mapped127);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(res);
    return loopback;
}

// The options write into f during parsing, so f must live until then. Values out of range are
// refused by the parser.
void addFaultOptions(CLI::App& app, FaultOptions& f) {
    const char* group = "Fault injection (on what this side writes)";
    app.add_option("--loss", f.lossPct, "Drop this percentage of datagrams")
        ->check(CLI::Range(0.0, 100.0))->group(group);
    app.add_option("--dup", f.dupPct, "Deliver this percentage of datagrams twice")
        ->check(CLI::Range(0.0, 100.0))->group(group);
    app.add_option("--reorder", f.reorderPct, "Hold back this percentage behind the next one")
        ->check(CLI::Range(0.0, 100.0))->group(group);
    app.add_option("--delay", f.delayMs, "Add this one-way delay, ms")
        ->check(CLI::Range(0, 10000))->group(group);
    app.add_option("--seed", f.seed, "Seed of the fault decisions")->group(group);
    app.add_option("--outage", f.outageMs, "Send nothing for this many ms, once")
        ->check(CLI::Range(0, 60000))->group(group);
    app.add_option("--outage-at", f.outageAtSec, "Seconds after the start of the outage")
        ->check(CLI::Range(0.0, 3600.0))->group(group);
}

void addRecoveryFlag(CLI::App& app) {
    app.add_flag_callback("--no-recovery", [] { avSetRecoveryDefault(0); },
                          "Do not resend lost video chunks (on by default when both ends can)");
}

bool applyFaults(int sid, const FaultOptions& f, uint64_t seedSalt) {
    if (!f.any()) return true;
    vls_faults faults{};
    // The salt gives sessions with the same --seed different decisions, yet repeatable ones: seed
    // 1 and salt 2 give 1000005.
    faults.seed = f.seed * 1000003u + seedSalt;
    // The options are percentages and the transport takes fractions: 5 becomes 0.05.
    faults.loss = f.lossPct / 100.0;
    faults.duplicate = f.dupPct / 100.0;
    faults.reorder = f.reorderPct / 100.0;
    faults.delay_ms = f.delayMs;
    if (const int rc = vls_set_faults(sid, &faults); rc < 0) {
        std::fprintf(stderr, "error: cannot set up fault injection: %s\n", resultText(rc).c_str());
        return false;
    }
    if (f.outageMs > 0) {
        // A muted session sends nothing; on a session closed meanwhile the calls
        // just fail.
        std::thread([sid, at = f.outageAtSec, ms = f.outageMs] {
            // The thread is detached and captures copies, so it does not depend on f after this
            // function returns.
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            vls_set_mute(sid, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            vls_set_mute(sid, 0);
        }).detach();
    }
    return true;
}

std::string hostPort(const std::string& host, unsigned port) {
    // A colon in the host can only be an IPv6 address here: "::1" and 8000 give "[::1]:8000".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string resultText(int code) {
    // An empty name means the code is not one of the library's own; the transport's text is tried
    // next, then the bare number.
    const char* name = vidlane_result_name(code);
    if (*name != '\0') return std::string(name) + " (" + vidlane_strerror(code) + ")";
    if (const char* t = vls_strerror(code); *t != '\0') return std::string(t) + " (" + std::to_string(code) + ")";
    return "result " + std::to_string(code);
}

}  // namespace vidtools
