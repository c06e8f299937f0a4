/*
 * Starts a helper program with its standard input and output on two pipes and talks to it in
 * lines: call() writes a command, readLine() collects the answer, and finish() or kill() reaps the
 * process. A positive pid_ marks a process that still has to be reaped; both ways of ending it set
 * pid_ back to -1. ProcessLink builds on this to get a UDP session whose far end lives in that
 * process.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/link.hpp"
#include "support/test_support.hpp"
#include "vidlane/vidlane_session.h"

extern char** environ;

namespace vidlane::test {

PeerProcess::PeerProcess() {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the peer, which gets only the copies that dup2
    // makes as 0 and 1. Otherwise it would hold the write end of its own input and never see that
    // input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the peer process";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = VIDLANE_LINK_PEER_EXE;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the peer's ends closed here, its exit leaves no writer on the answer pipe, so read()
    // returns 0 instead of readLine() waiting out its time.
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    if (rc != 0) {
        ADD_FAILURE() << "could not start " << program << ": " << rc;
        return;
    }
    // A peer that died must show up as a failed write, not end this process.
    signal(SIGPIPE, SIG_IGN);
    pid_ = pid;
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        call("quit", nullptr, 10000);
        if (!finish(10000)) ADD_FAILURE() << "peer process did not end cleanly";
    }
    if (toPeer_ >= 0) close(toPeer_);
    if (fromPeer_ >= 0) close(fromPeer_);
}

bool PeerProcess::readLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked for before the clock: an answer may come in pieces, and bytes after the newline
        // stay in pending_ for the next call. After "ok 1\nok" has been read, "ok 1" is returned
        // and "ok" is kept.
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fromPeer_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the check of the time left ends
        // the loop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fromPeer_, buf, sizeof buf);
        if (n <= 0) return false;  // the peer ended
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool PeerProcess::call(const std::string& command, std::vector<long>* values, int timeoutMs) {
    if (pid_ <= 0) {
        ADD_FAILURE() << "peer: no process for \"" << command << "\"";
        return false;
    }
    const std::string out = command + "\n";
    if (write(toPeer_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        ADD_FAILURE() << "peer: could not send \"" << command << "\"";
        return false;
    }
    std::string line;
    if (!readLine(&line, timeoutMs)) {
        ADD_FAILURE() << "peer: no answer to \"" << command << "\" within " << timeoutMs << " ms";
        return false;
    }
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != "ok") {
        ADD_FAILURE() << "peer: \"" << command << "\" answered \"" << line << "\"";
        return false;
    }
    if (values != nullptr) {
        values->clear();
        long v = 0;
        while (in >> v) values->push_back(v);
    }
    return true;
}

void PeerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool PeerProcess::finish(int timeoutMs) {
    if (pid_ <= 0) return false;
    // peerSucceeded() reaps the process on either result, so the system may reuse the pid and it
    // must be forgotten here.
    const bool ok = peerSucceeded(pid_, timeoutMs);
    pid_ = -1;
    return ok;
}

ProcessLink::ProcessLink(bool sealed) {
    if (!peer.running()) return;
    const std::string passphrase = sealed ? linkPassphrase() : std::string();
    vls_udp_options opts;
    vls_udp_options_init(&opts);
    if (sealed) opts = sealedOptions(passphrase.c_str());
    int listener = -1;
    unsigned short port = 0;
    if (vls_udp_listener_open_opts("127.0.0.1", 0, &opts, &listener, &port) != 0) {
        ADD_FAILURE() << "no UDP listener on loopback";
        return;
    }
    // The passphrase goes over the pipe, never on a command line.
    const std::string command =
        "connect " + std::to_string(port) + (sealed ? " " + passphrase : std::string());
    bool connected = false;
    // call() blocks until the peer answers, so it runs beside the accept below; connected is read
    // only after the join.
    std::thread connector([&] { connected = peer.call(command); });
    const int accepted = vls_udp_accept(listener, 10000, &sid);
    connector.join();
    vls_udp_listener_close(listener);
    EXPECT_EQ(accepted, 0) << "the peer process did not connect";
    EXPECT_TRUE(connected);
}

ProcessLink::~ProcessLink() {
    // Runs before the peer member is destroyed, so this session is closed before the peer is told
    // to quit.
    if (sid >= 0) vls_close(sid);
}

}  // namespace vidlane::test
