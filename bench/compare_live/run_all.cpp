/*
 * Runs a list of benchmark cells one after another, each in a fresh process of this same program,
 * and gathers the results in a table on stdout and, when an output directory is given, a CSV file.
 * runAll picks the cells, spawnCell starts the child with its stdout on a pipe and picks out the
 * CELL line, and parseCell turns that line into a map of strings. An empty map or an "error" key
 * marks a failed cell, which is counted while the run goes on.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compare_live/cells.hpp"

namespace vidlane::bench {

namespace {

// The line must start with the five characters "CELL ", which are cut off unchecked; spawnCell
// tests for them first. Tokens without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseCell(const std::string& line) {
    std::map<std::string, std::string> kv;
    std::istringstream in(line.substr(5));
    std::string tok;
    while (in >> tok) {
        const size_t eq = tok.find('=');
        if (eq == std::string::npos) continue;
        std::string key = tok.substr(0, eq);
        std::string val = tok.substr(eq + 1);
        if (!val.empty() && val[0] == '"') {
            // Splitting at whitespace breaks up quoted values, so tokens are joined with single
            // spaces until the value ends in a quote: note="a b" arrives as two tokens and is
            // stored as a b. The size test keeps a lone opening quote from counting as its own
            // closing one.
            while (val.size() < 2 || val.back() != '"') {
                std::string more;
                if (!(in >> more)) break;
                val += ' ' + more;
            }
            val = val.substr(1, val.size() >= 2 ? val.size() - 2 : 0);
        }
        kv[key] = val;
    }
    return kv;
}

// Runs this program again for one cell and returns its CELL line, parsed. The
// arguments go to the program as they are, never through a shell, so an output
// directory holding quotes or spaces means nothing more than its name.
std::map<std::string, std::string> spawnCell(const std::string& self, const Cell& c) {
    char rate[32];
    char loss[32];
    std::snprintf(rate, sizeof rate, "%g", c.rateMbit);
    std::snprintf(loss, sizeof loss, "%g", c.lossPct);
    std::vector<std::string> args = {self,
                                     "--cell",
                                     c.contender,
                                     rate,
                                     loss,
                                     "--rtt",
                                     std::to_string(c.rttMs),
                                     "--outage",
                                     std::to_string(c.outageMs),
                                     "--seconds",
                                     std::to_string(c.seconds),
                                     "--out",
                                     c.outDir};
    // The pointers reach into the strings of args, so args must be complete before this loop and
    // outlive the spawn call. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> kv;
    int out[2];
    if (pipe(out) != 0) return kv;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in order: the write end has to become stdout before both
    // pipe descriptors are closed. stderr stays shared with the parent.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(out[1]);
    // posix_spawn returns an error number, so there is a child to wait for only when rc is 0.
    // Until fdopen succeeds, out[0] is closed by hand; afterwards fclose does it.
    FILE* p = rc == 0 ? fdopen(out[0], "r") : nullptr;
    if (!p) {
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        return kv;
    }
    char line[4096];
    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
    // Other output is discarded, a later CELL line replaces an earlier one, and the exit status is
    // not looked at.
    while (std::fgets(line, sizeof line, p))
        if (std::strncmp(line, "CELL ", 5) == 0) kv = parseCell(line);
    std::fclose(p);
    waitpid(pid, nullptr, 0);
    return kv;
}

// The recovery table: with and without chunk recovery, raw UDP, SRT at its default
// latency and at our budget, at round trips of 0, 20 and 100 ms through the relay,
// with random loss and with one outage of 150 ms.
std::vector<Cell> recoveryCells(int seconds, const std::string& outDir) {
    // 3 round trips x 2 rates x (3 losses + 1 outage) x 5 contenders make 120 cells; the outage
    // cells set random loss to 0.
    std::vector<Cell> cells;
    const char* who[] = {"vidlane", "vidlane-recovery", "udp", "srt", "srt-budget"};
    for (int rtt : {0, 20, 100})
        for (double r : {4.0, 20.0}) {
            for (double l : {0.0, 1.0, 5.0})
                for (const char* w : who) cells.push_back({w, r, l, rtt, 0, seconds, outDir});
            for (const char* w : who) cells.push_back({w, r, 0, rtt, 150, seconds, outDir});
        }
    return cells;
}

}  // namespace

// Returns 0 only if no cell failed, otherwise 1. quick cuts the side-by-side list from 46 cells to
// 4 and has no effect on the recovery table.
int runAll(const std::string& self, int seconds, const std::string& outDir, bool quick,
           bool recoveryTable) {
    const std::vector<double> rates =
        quick ? std::vector<double>{20} : std::vector<double>{4, 20, 100};
    const std::vector<double> losses =
        quick ? std::vector<double>{1} : std::vector<double>{0, 1, 5};
    std::vector<Cell> cells;
    if (recoveryTable) {
        cells = recoveryCells(seconds, outDir);
    } else {
        // Contenders alternate inside each (rate, loss) so that all see the same load.
        for (double r : rates)
            for (double l : losses)
                for (const char* who : {"vidlane", "vidlane-wait", "udp", "srt"})
                    cells.push_back({who, r, l, 0, 0, seconds, outDir});
        if (!quick) {
            for (double r : rates)
                cells.push_back({"vidlane-defaults", r, 0, 0, 0, seconds, outDir});
            for (double r : rates) cells.push_back({"vidlane-rate", r, 0, 0, 0, seconds, outDir});
            for (double l : {1.0, 5.0})
                for (const char* who : {"vidlane-sendloss", "udp-sendloss"})
                    cells.push_back({who, 20, l, 0, 0, seconds, outDir});
        }
    }
    std::printf(
        "side-by-side over UDP on loopback, %d fps, %d s a cell, one process a cell;\n"
        "loss: relay process drops server-to-client datagrams (seed 0x%llx)\n",
        kFps, seconds, static_cast<unsigned long long>(kLossSeed));
    std::printf("%-17s %5s %5s %4s %6s %7s %9s %9s %6s %6s %7s %9s %9s %9s %6s %8s %7s\n",
                "contender", "Mbit", "loss%", "rtt", "outage", "offered", "delivered", "lost",
                "incmpl", "refusd", "corrupt", "p50 ms", "p99 ms", "CPU s/GB", "CPU %", "peak MB",
                "resent/dropped");
    // If the file can't be opened, csv stays null and the run goes on with the printed table
    // alone.
    std::FILE* csv =
        outDir.empty() ? nullptr : std::fopen((outDir + "/compare_live.csv").c_str(), "w");
    if (csv)
        std::fprintf(
            csv,
            "contender,rate_mbit,loss_pct,rtt_ms,outage_ms,frame_bytes,offered,delivered,lost,"
            "incomplete,"
            "refused,corrupt,delivered_fraction,p50_ms,p99_ms,cpu_s_per_gb,peak_mb,cpu_pct,"
            "relay_dropped,resent,note,detail\n");
    int failures = 0;
    for (const Cell& c : cells) {
        auto kv = spawnCell(self, c);
        // A failed cell gets a row in the table but none in the CSV.
        if (kv.empty() || kv.count("error")) {
            ++failures;
            std::printf("%-17s %5g %5g %4d %6d  FAILED: %s\n", c.contender.c_str(), c.rateMbit,
                        c.lossPct, c.rttMs, c.outageMs,
                        kv.count("error") ? kv["error"].c_str() : "no result");
            std::fflush(stdout);
            continue;
        }
        // For a key the child left out, operator[] gives an empty string, which atof reads as 0.
        const double offered = std::atof(kv["offered"].c_str());
        const double delivered = std::atof(kv["delivered"].c_str());
        const double peakMb = std::atof(kv["peak_kb"].c_str()) / 1024.0;
        const double dropped = std::atof(kv["relay_dropped"].c_str());
        // The last table column divides this by dropped: 30 resent for 20 dropped prints 1.50, and
        // 0.00 if nothing was dropped.
        const double resent = std::atof(kv["resent"].c_str());
        std::printf(
            "%-17s %5g %5g %4d %6d %7.0f %9.0f %9.0f %6s %6s %7s %9s %9s %9s %6s %8.1f %7.2f\n",
            c.contender.c_str(), c.rateMbit, c.lossPct, c.rttMs, c.outageMs, offered, delivered,
            offered - delivered, kv["incomplete"].c_str(), kv["refused"].c_str(),
            kv["corrupt"].c_str(), kv["p50_ms"].c_str(), kv["p99_ms"].c_str(),
            kv["cpu_s_per_gb"].c_str(), kv["cpu_pct"].c_str(), peakMb,
            dropped > 0 ? resent / dropped : 0.0);
        std::fflush(stdout);
        if (csv)
            std::fprintf(csv,
                         "%s,%g,%g,%d,%d,%s,%.0f,%.0f,%.0f,%s,%s,%s,%.4f,%s,%s,%s,%.1f,%s,%s,%s,\"%"
                         "s\",\"%s\"\n",
                         c.contender.c_str(), c.rateMbit, c.lossPct, c.rttMs, c.outageMs,
                         kv["frame_bytes"].c_str(), offered, delivered, offered - delivered,
                         kv["incomplete"].c_str(), kv["refused"].c_str(), kv["corrupt"].c_str(),
                         offered > 0 ? delivered / offered : 0.0, kv["p50_ms"].c_str(),
                         kv["p99_ms"].c_str(), kv["cpu_s_per_gb"].c_str(), peakMb,
                         kv["cpu_pct"].c_str(), kv["relay_dropped"].c_str(), kv["resent"].c_str(),
                         kv["note"].c_str(), kv["detail"].c_str());
        if (!kv["detail"].empty()) std::printf("    %s\n", kv["detail"].c_str());
    }
    if (csv) std::fclose(csv);
    std::printf("%d cells failed\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace vidlane::bench
