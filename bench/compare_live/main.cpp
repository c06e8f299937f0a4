// Side-by-side comparison on the same work over UDP on loopback: our library
// (a UDP session, one server and one client channel, avSendFrameData ->
// avRecvFrameData2) against raw UDP datagrams of the same sizes (chunk framing of
// our own, receiver reassembles) and against SRT in live mode (message API,
// default latency). Each contender streams the same 30 fps frames at 4, 20 and
// 100 Mbit/s through a relay process on loopback that drops server-to-client
// datagrams with one seeded RNG (0 %, 1 %, 5 %), so that all three see the same
// loss process and the relay's own CPU is not counted.
//
// Every cell runs in a fresh process (this program re-executed with --cell), so
// CPU time (getrusage) and peak memory (VmHWM) belong to that cell alone.
//
// With --recovery it runs the chunk-recovery table instead: our library with and
// without recovery, raw UDP, SRT at its default latency and at our budget, round
// trips of 0, 20 and 100 ms added by the relay, and a cell with one 150 ms outage.
//
// usage: vidlane_bench_compare_live [--seconds S] [--out DIR] [--quick | --recovery]
//        vidlane_bench_compare_live --cell CONTENDER RATE_MBIT LOSS_PCT [--rtt MS] [--outage MS]
//                                   [--seconds S] [--out DIR] [--threads]
//
// --threads prints each thread's CPU time during the stream (THREAD lines, by
// the names the threads carry).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compare_live/cells.hpp"

using namespace vidlane::bench;

int main(int argc, char** argv) {
    int seconds = 5;
    std::string outDir;
    bool quick = false;
    bool recoveryTable = false;
    Cell cell;
    bool isCell = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (a == "--threads") {
            cell.perThread = true;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--recovery") {
            recoveryTable = true;
        } else if (a == "--rtt" && i + 1 < argc) {
            cell.rttMs = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--outage" && i + 1 < argc) {
            cell.outageMs = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--cell" && i + 3 < argc) {
            isCell = true;
            cell.contender = argv[++i];
            cell.rateMbit = std::atof(argv[++i]);
            cell.lossPct = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--out DIR] [--quick | --recovery]\n"
                         "       %s --cell CONTENDER RATE_MBIT LOSS_PCT [--rtt MS] [--outage MS]\n"
                         "            [--seconds S] [--out DIR] [--threads]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    if (isCell) {
        cell.seconds = seconds;
        cell.outDir = outDir;
        return runCell(cell);
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return runAll(self, seconds, outDir, quick, recoveryTable);
}
