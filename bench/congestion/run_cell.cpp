/*
 * Runs one contender through one cell over an emulated link and reports the outcome. The parsed
 * schedule shapes a relay, which has to start before the contender runs and stop before the report
 * is written, because stopping fills in the relay's part of the result. Report lines go to a .sum
 * file when an output directory is given, and are parsed back by key for the console. The return
 * value is 0 for success or a skip, 1 for a failure, 2 for a bad schedule.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "compare_live/common.hpp"
#include "congestion/run.hpp"

namespace vidlane::bench::cc {

namespace {

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path);
    for (const std::string& l : lines) out << l << '\n';
}

// The value of key in a RESULT line ("" when absent); detail is the last and quoted.
std::string field(const std::string& line, const std::string& key) {
    // The leading space keeps a key from matching inside a longer one: p99_ms must not hit
    // wide_p99_ms.
    const std::string tag = " " + key + "=";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    if (from < line.size() && line[from] == '"') {
        // Searching from the end lets the quoted text contain quotes itself; with no closing quote
        // this finds the opening one and the result is empty.
        const size_t end = line.rfind('"');
        return end > from ? line.substr(from + 1, end - from - 1) : "";
    }
    // For the last value find gives npos, and the huge count left after the subtraction makes
    // substr run to the end of the line.
    return line.substr(from, line.find(' ', from) - from);
}

}  // namespace

int runCell(const Cell& cell, const std::string& who, const std::string& outDir) {
    Schedule sched;
    if (!Schedule::parse(cell.schedule, sched)) {
        std::printf("cell %s: bad schedule %s\n", cell.name.c_str(), cell.schedule.c_str());
        return 2;
    }
    // A 30 s schedule gets 150 s; a fraction of a second is cut off.
    alarm(static_cast<unsigned>(sched.duration()) + 120);  // a stuck cell ends itself
    LinkParams p;
    p.schedule = sched;
    p.queueMs = cell.queueMs;
    p.lossPct = cell.lossPct;
    p.flows = cell.cameras;
    LinkRelay relay;
    RunResult r;
    if (!relay.start(p, cell.oneWayMs, kBinSeconds)) {
        r.error = "relay failed";
    } else {
        runContender(cell, who, relay, r);
        // stop is evaluated first, so the relay is stopped even after a failed run, while an
        // earlier error or skip keeps its own reason.
        if (!relay.stop(r.relay) && r.error.empty() && r.skipped.empty())
            r.error = "the relay gave no report";
    }
    r.peakKb = statusKb("VmHWM:");
    const std::string base = outDir.empty() ? "" : outDir + "/" + cell.name + "_" + who;
    if (!r.skipped.empty() || !r.error.empty()) {
        // An error outranks a skip when both are set.
        const bool skipped = r.error.empty();
        const std::string line = std::string(skipped ? "SKIPPED" : "FAILED") +
                                 " cell=" + cell.name + " contender=" + who + " detail=\"" +
                                 (skipped ? r.skipped : r.error) + "\"";
        std::printf("%-13s %-19s %s\n", cell.name.c_str(), who.c_str(),
                    (skipped ? "skipped: " + r.skipped : "FAILED: " + r.error).c_str());
        if (!base.empty()) writeLines(base + ".sum", {line});
        return skipped ? 0 : 1;
    }
    const std::vector<std::string> lines = writeReport(cell, who, r, outDir);
    if (!base.empty()) writeLines(base + ".sum", lines);
    for (const std::string& l : lines) {
        std::printf(
            "%-13s %-19s cam %s: narrow fps min %s mean %s, offer/capacity %s, p99 %s ms (max %s), "
            "after widening fps min %s p99 %s ms, audio lost %s %%, last half %s Mbit/s; relay "
            "late p99 %s us, socket drops %s; CPU %s %%\n",
            cell.name.c_str(), who.c_str(), field(l, "flow").c_str(),
            field(l, "narrow_fps_min").c_str(), field(l, "narrow_fps_mean").c_str(),
            field(l, "offer_over_capacity_max").c_str(), field(l, "p99_ms").c_str(),
            field(l, "max_ms").c_str(), field(l, "wide_fps_min").c_str(),
            field(l, "wide_p99_ms").c_str(), field(l, "audio_lost_pct").c_str(),
            field(l, "last_half_delivered_mbit").c_str(), field(l, "relay_late_p99_us").c_str(),
            field(l, "relay_socket_drops").c_str(), field(l, "cpu_pct").c_str());
        std::printf("    %s\n", field(l, "detail").c_str());
    }
    std::fflush(stdout);
    return 0;
}

std::string resultField(const std::string& line, const std::string& key) {
    return field(line, key);
}

}  // namespace vidlane::bench::cc
