/*
 * Holds what the command-line programs have in common: a two-stage stop on signals, a test for
 * loopback bind addresses, the fault and recovery options, and the printing of addresses. The
 * signal handler only raises g_stop, so a running loop has to poll that flag to end.
 * addFaultOptions ties the options to a FaultOptions object that is filled when the command line
 * is parsed; applyFaults must run after that and hands the values to one session.
 */
#include "common/program.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "wire/util.hpp"

namespace vidtools {

std::atomic<bool> g_stop{false};

namespace {
std::atomic<int> g_signals{0};  // lock-free, so usable in a signal handler

// fetch_add returns the count before this signal: 0 for the first, which only asks for a stop,
// more for a later one, which leaves at once. Only async-signal-safe calls may run here, hence
// write and _exit instead of printf and exit.
void onStopSignal(int) {
    if (g_signals.fetch_add(1) > 0) _exit(130);
    g_stop.store(true);
    static const char msg[] = "\nstopping (Ctrl-C again to quit at once)\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
}
}  // namespace

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without this, writing to a pipe whose reader has gone would kill the process; now the write
    // fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

// Every address the name resolves to must be loopback, so one outside address among several gives
// false, as do an empty host and a failed lookup.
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

void addFaultOptions(CLI::App& app, FaultOptions& f) {
    const char* group = "Fault injection (on what this side writes)";
    app.add_option("--loss", f.lossPct, "Drop this percentage of datagrams")
        ->check(CLI::Range(0.0, 100.0))
        ->group(group);
    app.add_option("--dup", f.dupPct, "Deliver this percentage of datagrams twice")
        ->check(CLI::Range(0.0, 100.0))
        ->group(group);
    app.add_option("--reorder", f.reorderPct, "Hold back this percentage behind the next one")
        ->check(CLI::Range(0.0, 100.0))
        ->group(group);
    app.add_option("--delay", f.delayMs, "Add this one-way delay, ms")
        ->check(CLI::Range(0, 10000))
        ->group(group);
    app.add_option("--seed", f.seed, "Seed of the fault decisions")->group(group);
    app.add_option("--outage", f.outageMs, "Send nothing for this many ms, once")
        ->check(CLI::Range(0, 60000))
        ->group(group);
    app.add_option("--outage-at", f.outageAtSec, "Seconds after the start of the outage")
        ->check(CLI::Range(0.0, 3600.0))
        ->group(group);
}

void addRecoveryFlag(CLI::App& app) {
    app.add_flag_callback(
        "--no-recovery", [] { avSetRecoveryDefault(0); },
        "Do not resend lost video chunks (on by default when both ends can)");
}

bool applyFaults(int sid, const FaultOptions& f, uint64_t seedSalt) {
    if (!f.any()) return true;
    vls_faults faults{};
    // The salt lets sessions with the same --seed get different seeds: seed 1 with salts 0 and 2
    // gives 1000003 and 1000005.
    faults.seed = f.seed * 1000003u + seedSalt;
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
            // The detached thread can outlive this call and f, so it works on copies of the
            // session number and both times.
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            vls_set_mute(sid, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            vls_set_mute(sid, 0);
        }).detach();
    }
    return true;
}

std::string hostPort(const std::string& host, unsigned port) {
    // A colon marks an IPv6 address: ::1 with port 80 becomes [::1]:80.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace vidtools
