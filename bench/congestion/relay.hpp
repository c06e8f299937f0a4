// The link emulator: a process of its own between the cameras and the viewers
// of a cell, on loopback. Each flow (one camera and its viewer) has a socket
// towards its viewer and one towards its camera; every camera-to-viewer
// datagram of every flow goes through one Bottleneck (link.hpp), then waits
// out the one-way delay; viewer-to-camera datagrams only wait out the delay.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "congestion/link.hpp"

namespace vidlane::bench::cc {

struct RelayReport {
    std::vector<std::vector<FlowBin>> bins;  // [bin][flow], as Bottleneck::bins
    // How late the relay forwarded camera-to-viewer datagrams after the time
    // the link and the delay gave them, in microseconds.
    double lateP50Us = 0;
    double lateP99Us = 0;
    double lateMaxUs = 0;
    uint64_t socketDrops = 0;   // datagrams its own sockets dropped (SO_RXQ_OVFL): must be 0
    uint64_t sendFailures = 0;  // sendto calls that failed: must be 0
    uint64_t forwarded = 0;     // camera-to-viewer datagrams forwarded
    uint64_t reverse = 0;       // viewer-to-camera datagrams forwarded
    bool kernelTimes = false;   // arrivals stamped by the kernel (SO_TIMESTAMPNS)
};

class LinkRelay {
  public:
    LinkRelay() = default;
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;
    ~LinkRelay();

    // Opens the sockets of params.flows flows and forks the relay; call before
    // the process has any thread. oneWayMs delays every datagram, both ways.
    bool start(const LinkParams& params, int oneWayMs, double binSeconds);
    // The port a flow's viewer connects to.
    unsigned short frontPort(int flow) const { return frontPorts_.at(static_cast<size_t>(flow)); }
    // The port the flow's camera listens on.
    void setTarget(int flow, unsigned short port);
    // The schedule, random loss and the series start at t0Ns (steady clock, ns).
    void startSchedule(uint64_t t0Ns);
    // Or they start when the first camera-to-viewer datagram of at least
    // minBytes arrives (the first video of a camera run as a program of its own).
    void startOnDatagram(uint16_t minBytes);
    // Ends the relay and reads its report; false when it gave none.
    bool stop(RelayReport& out);

  private:
    struct Command {
        uint8_t op;  // 'T': flow's target port; 'S': schedule starts at t0Ns; 'A': at a datagram of
                     // port bytes
        uint8_t flow;
        uint16_t port;
        uint32_t pad;
        uint64_t t0Ns;
    };
    void send(const Command& c);
    [[noreturn]] void run(int ctl, LinkParams params, int oneWayMs, double binSeconds);

    std::vector<int> front_;
    std::vector<int> back_;
    std::vector<unsigned short> frontPorts_;
    int ctl_ = -1;
    pid_t pid_ = -1;
};

}  // namespace vidlane::bench::cc
