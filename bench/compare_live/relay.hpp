// The relay process that stands between every contender's client and server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace vidlane::bench {

// Forwards datagrams between the client (front socket) and the server (back
// socket, towards the address the server last sent from); drops server-to-client
// datagrams once loss is switched on. Runs in a child process forked before any
// thread exists; talks to the parent over a socketpair: the server port, then 'L'
// (loss on), then EOF (report and exit).
class Relay {
  public:
    // oneWayMs delays every datagram, both ways; outageMs > 0 drops every
    // server-to-client datagram for that long, 1.5 s after loss is switched on.
    bool start(double loss, int oneWayMs = 0, int outageMs = 0);
    unsigned short frontPort() const { return frontPort_; }
    void setTarget(unsigned short port);
    void lossOn();
    // Ends the relay; returns its counts of forwarded and dropped datagrams.
    std::pair<uint64_t, uint64_t> stop();

  private:
    // A datagram waiting out the relay's delay; the delay is the same for all, so
    // they leave in arrival order.
    struct Held {
        uint64_t dueNs;
        bool toClient;
        std::vector<char> data;
    };
    [[noreturn]] void run(int ctl, double loss, int oneWayMs, int outageMs);

    int front_ = -1;
    int back_ = -1;
    int ctl_ = -1;
    pid_t pid_ = -1;
    unsigned short frontPort_ = 0;
};

}  // namespace vidlane::bench
