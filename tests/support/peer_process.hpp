// The two-process link: a peer process that runs the library's other side over
// UDP on loopback (tests/support/link_peer.cpp).
#pragma once

#include <string>
#include <vector>

namespace vidlane::test {

// A peer process running the library's other side over UDP, driven by one-line
// commands on its standard input; each command is answered by one line,
// "ok <numbers>" or "err <what>". The commands are listed in link_peer.cpp.
class PeerProcess {
public:
    PeerProcess();
    ~PeerProcess();  // asks the peer to quit, kills it if it does not within 10 s
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Sends one command and waits at most timeoutMs for its answer. The numbers of
    // an "ok" answer go to *values; false (with a test failure) otherwise.
    bool call(const std::string& command, std::vector<long>* values = nullptr,
              int timeoutMs = 30000);
    // Ends the peer with SIGKILL and reaps it.
    void kill();
    // Waits at most timeoutMs for the peer to end after "quit"; true when it exited 0.
    bool finish(int timeoutMs = 10000);

private:
    bool readLine(std::string* line, int timeoutMs);
    int pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string pending_;
};

// A UDP listener here and a peer process connected to it: sid is this side's
// session, peer the process holding the other one. A sealed link gives both ends
// a passphrase fresh for the link.
class ProcessLink {
public:
    explicit ProcessLink(bool sealed = false);
    ~ProcessLink();
    ProcessLink(const ProcessLink&) = delete;
    ProcessLink& operator=(const ProcessLink&) = delete;

    bool ok() const { return sid >= 0 && peer.running(); }

    PeerProcess peer;
    int sid = -1;
};

}  // namespace vidlane::test
