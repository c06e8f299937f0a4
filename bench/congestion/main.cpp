// A live camera through a bottleneck whose capacity changes: how many whole
// frames reach the viewer, how late, and what the camera offers the link.
//
// The camera side runs here: a libx264 encoder (1280x720, 30 fps, asked for
// 4 Mbit/s, a key frame every 2 s) whose rate can change while it runs, and
// 20 ms audio frames of Opus size; the viewer waits with avWaitEvents and
// takes whole frames with avRecvFrameData2. Between them a relay process
// (relay.hpp) emulates the link: a capacity schedule, a drop-tail queue of
// 200 ms at the current capacity, a one-way delay each way, random loss.
//
// Contenders, alternating within each cell: vidlane (today's library, chunk
// recovery on), vidlane-norecovery, oracle (today's library, the encoder set
// to 0.85 times the camera's share of the link's current capacity), and
// vidlane-cc (with congestion control; skipped until cc_hook.cpp has the calls).
//
// Each contender of each cell runs in a fresh process of its own (--cell), so
// CPU and memory belong to it alone.
//
// usage: vidlane_bench_congestion [--out DIR] [--only CELL[,CELL...]] [--contenders C[,C...]]
//        vidlane_bench_congestion --cell CELL --contender C [--out DIR]
//        vidlane_bench_congestion --check-model | --check-encoder | --link-check [--out DIR] |
//        --list
//
// --relay runs the emulator alone between programs of their own (see
// relay_mode.cpp and tools_check.sh). --link-check runs the three checks: the model in virtual
// time, the relay carrying raw UDP at known rates, and the encoder following a new rate.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "congestion/run.hpp"

using namespace vidlane::bench::cc;

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--out DIR] [--only CELL[,CELL...]] [--contenders C[,C...]]\n"
                 "       %s --cell CELL --contender C [--out DIR]\n"
                 "       %s --check-model | --check-encoder | --link-check [--out DIR] | --list\n"
                 "       %s --relay --camera-port P [--schedule S] [--one-way MS] [--queue-ms MS]\n"
                 "            [--loss PCT] [--seconds S] [--port-file F] [--label L] [--out DIR]\n",
                 self, self, self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outDir = ".";
    std::string cell;
    std::string contender;
    std::vector<std::string> only;
    std::vector<std::string> contenders = allContenders();
    bool linkCheck = false;
    bool relayMode = false;
    RelayModeOptions relay;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--out" && more) {
            outDir = argv[++i];
        } else if (a == "--only" && more) {
            only = split(argv[++i]);
        } else if (a == "--contenders" && more) {
            contenders = split(argv[++i]);
        } else if (a == "--cell" && more) {
            cell = argv[++i];
        } else if (a == "--contender" && more) {
            contender = argv[++i];
        } else if (a == "--relay") {
            relayMode = true;
        } else if (a == "--camera-port" && more) {
            relay.cameraPort = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (a == "--schedule" && more) {
            relay.schedule = argv[++i];
        } else if (a == "--one-way" && more) {
            relay.oneWayMs = std::atoi(argv[++i]);
        } else if (a == "--queue-ms" && more) {
            relay.queueMs = std::atof(argv[++i]);
        } else if (a == "--loss" && more) {
            relay.lossPct = std::atof(argv[++i]);
        } else if (a == "--seconds" && more) {
            relay.seconds = std::atof(argv[++i]);
        } else if (a == "--port-file" && more) {
            relay.portFile = argv[++i];
        } else if (a == "--label" && more) {
            relay.label = argv[++i];
        } else if (a == "--check-model") {
            return checkModel();
        } else if (a == "--check-encoder") {
            return checkEncoder();
        } else if (a == "--link-check") {
            linkCheck = true;
        } else if (a == "--list") {
            for (const Cell& c : allCells())
                std::printf("%-13s %-28s %s\n", c.name.c_str(), c.schedule.c_str(),
                            c.about.c_str());
            return 0;
        } else {
            return usage(argv[0]);
        }
    }
    if (relayMode) {
        relay.outDir = outDir;
        return runRelayMode(relay);
    }
    if (linkCheck) return checkModel() | runLinkCheck(outDir) | checkEncoder();
    if (!cell.empty()) {
        const Cell* c = findCell(cell);
        if (c == nullptr || contender.empty()) return usage(argv[0]);
        return runCell(*c, contender, outDir);
    }
    for (const std::string& o : only)
        if (findCell(o) == nullptr) {
            std::fprintf(stderr, "no cell %s (--list names them)\n", o.c_str());
            return 2;
        }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return runAll(self, outDir, only, contenders);
}
