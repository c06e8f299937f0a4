// The link emulator on its own, between programs that run outside this one
// (vidlane-camera and vidlane-viewer, say): the viewer connects to the port it
// prints, it forwards to the camera's port, and the schedule starts with the
// camera's first video datagram. At the end (SIGINT, SIGTERM or --seconds) it
// writes the link's series and prints what the camera offered.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "compare_live/common.hpp"
#include "congestion/run.hpp"

namespace vidlane::bench::cc {

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

}  // namespace

int runRelayMode(const RelayModeOptions& o) {
    Cell cell;
    cell.name = "relay";
    cell.schedule = o.schedule;
    cell.oneWayMs = o.oneWayMs;
    cell.queueMs = o.queueMs;
    cell.lossPct = o.lossPct;
    cell.askMbit = o.askMbit;
    LinkParams p;
    if (!Schedule::parse(o.schedule, p.schedule) || o.cameraPort == 0) {
        std::fprintf(stderr, "relay: needs --camera-port and a valid --schedule\n");
        return 2;
    }
    p.queueMs = o.queueMs;
    p.lossPct = o.lossPct;
    LinkRelay relay;
    if (!relay.start(p, o.oneWayMs, kBinSeconds)) {
        std::fprintf(stderr, "relay: cannot start\n");
        return 1;
    }
    relay.setTarget(0, o.cameraPort);
    // Video chunks are the camera's only datagrams of this size.
    relay.startOnDatagram(600);
    std::printf(
        "relay: viewers connect to 127.0.0.1:%u, forwarded to 127.0.0.1:%u; schedule %s "
        "from the camera's first video\n",
        relay.frontPort(0), o.cameraPort, o.schedule.c_str());
    std::fflush(stdout);
    if (!o.portFile.empty()) std::ofstream(o.portFile) << relay.frontPort(0) << '\n';
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    const uint64_t end = o.seconds > 0 ? nowNs() + static_cast<uint64_t>(o.seconds * 1e9) : 0;
    while (gStop == 0 && (end == 0 || nowNs() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult r;
    r.flows.emplace_back();
    if (!relay.stop(r.relay)) {
        std::fprintf(stderr, "relay: no report\n");
        return 1;
    }
    for (const std::string& l : writeReport(cell, o.label, r, o.outDir))
        std::printf(
            "relay: offered / capacity while narrow (max of 1 s) %s, socket drops %s, late "
            "p99 %s us; series in %s/relay_%s.csv\n",
            resultField(l, "offer_over_capacity_max").c_str(),
            resultField(l, "relay_socket_drops").c_str(),
            resultField(l, "relay_late_p99_us").c_str(), o.outDir.c_str(), o.label.c_str());
    return 0;
}

}  // namespace vidlane::bench::cc
