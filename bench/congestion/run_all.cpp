/*
 * Runs the link check and then each wanted cell with each contender, one child process at a time,
 * and merges what they leave behind. runChild waits for its child, after which runAll reads that
 * child's .sum file and sorts the lines into results and the rest by their first word. The tables
 * are built only once every child has ended, because the comparison with the oracle needs its
 * lines whatever its place in the contender list. Failures are counted along the way and decide
 * the exit code.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "congestion/run.hpp"

namespace vidlane::bench::cc {

namespace {

// Runs this program again with args; its output goes where ours goes. The
// arguments reach it as they are, never through a shell.
int runChild(const std::string& self, std::vector<std::string> args) {
    // The child expects the program's own name as argv[0]. This insert has to come before the
    // pointers are taken, because it moves the strings.
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    // The pointers reach into the strings of args, so args must stay unchanged until the spawn.
    // The list must end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child writes to the same output, so text still in our buffer would otherwise appear
    // after the child's.
    std::fflush(stdout);
    pid_t pid = -1;
    // The two null arguments leave descriptors and attributes at their defaults, so the child
    // inherits ours along with the environment. posix_spawn returns the error number itself, hence
    // the test against 0.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137. That
    // keeps it apart from -1, which means that the child did not start or could not be waited for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened gives an empty list, which runAll treats as a failed run.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Used for the Markdown table only; congestion.csv keeps "nan" as it stands.
std::string cellOr(const std::string& v) {
    return v.empty() || v == "nan" ? "-" : v;
}

// The columns of congestion.csv, in order: every field of a summary line.
const std::vector<std::string>& csvKeys() {
    // Built on the first call and kept, so the reference stays valid. The names must match the
    // keys in writeReport letter by letter: resultField gives "" for an absent key, so a misspelt
    // one shows up only as an empty column. detail is not listed because runAll writes it itself,
    // quoted, as the last column.
    static const std::vector<std::string> keys = {"cell",
                                                  "contender",
                                                  "flow",
                                                  "cameras",
                                                  "narrow_fps_min",
                                                  "narrow_fps_mean",
                                                  "narrow_decodable_mean",
                                                  "offer_over_capacity_max",
                                                  "p50_ms",
                                                  "p99_ms",
                                                  "max_ms",
                                                  "wide_fps_min",
                                                  "wide_fps_mean",
                                                  "wide_p99_ms",
                                                  "wide_encoder_min_mbit",
                                                  "audio_sent",
                                                  "audio_lost",
                                                  "audio_lost_pct",
                                                  "last_half_delivered_mbit",
                                                  "last_half_offered_mbit",
                                                  "encoder_min_mbit",
                                                  "encoder_max_mbit",
                                                  "last_half_swing_pct",
                                                  "target_known",
                                                  "frames_sent",
                                                  "frames_refused",
                                                  "key_frames",
                                                  "whole",
                                                  "decodable",
                                                  "incomplete",
                                                  "lost",
                                                  "encode_ms_p99",
                                                  "encode_late",
                                                  "relay_late_p99_us",
                                                  "relay_late_max_us",
                                                  "relay_socket_drops",
                                                  "relay_send_failures",
                                                  "relay_kernel_times",
                                                  "cpu_pct",
                                                  "peak_mb"};
    return keys;
}

}  // namespace

int runAll(const std::string& self, const std::string& outDir, const std::vector<std::string>& only,
           const std::vector<std::string>& contenders) {
    int failures = 0;
    std::printf("congestion: a live 1280x720 30 fps H.264 camera through an emulated bottleneck\n");
    std::printf("=== link check\n");
    // A failed link check is counted but does not stop the cells from running.
    if (runChild(self, {"--link-check", "--out", outDir}) != 0) ++failures;
    std::vector<std::string> results;
    std::vector<std::string> skipped;
    for (const Cell& cell : allCells()) {
        // An empty list selects every cell; otherwise the name must match exactly.
        if (!only.empty()) {
            bool wanted = false;
            for (const std::string& o : only) wanted = wanted || o == cell.name;
            if (!wanted) continue;
        }
        std::printf("=== %s: %s (schedule %s Mbit/s x s)\n", cell.name.c_str(), cell.about.c_str(),
                    cell.schedule.c_str());
        // Contenders alternate within a cell, so that they see the same load.
        for (const std::string& who : contenders) {
            const int rc =
                runChild(self, {"--cell", cell.name, "--contender", who, "--out", outDir});
            // The path has to agree with the one the child writes for this cell and contender.
            const std::vector<std::string> lines =
                readLines(outDir + "/" + cell.name + "_" + who + ".sum");
            // Both tests are needed: a .sum file from an earlier run in the same directory could
            // still be read after the child has died, and a child can exit with 0 and leave no
            // lines.
            if (rc != 0 || lines.empty()) {
                ++failures;
                std::printf("%-13s %-19s FAILED (exit %d)\n", cell.name.c_str(), who.c_str(), rc);
                continue;
            }
            for (const std::string& l : lines) {
                // rfind with position 0 looks at the start of the line only, so this is a prefix
                // test.
                if (l.rfind("RESULT", 0) == 0) {
                    results.push_back(l);
                } else {
                    // Lines that are not results still get a row in the table, but only those
                    // starting with FAILED count against the run; a skipped contender does not.
                    skipped.push_back(l);
                    if (l.rfind("FAILED", 0) == 0) ++failures;
                }
            }
        }
    }
    // Whole frames against the oracle of the same cell and camera: the baseline of the run.
    std::map<std::string, double> oracleWhole;
    // Keyed by cell and flow, as in "name/2", so that in a cell with several cameras each is held
    // against the oracle's same camera.
    for (const std::string& l : results)
        if (resultField(l, "contender") == "oracle")
            oracleWhole[resultField(l, "cell") + "/" + resultField(l, "flow")] =
                std::atof(resultField(l, "whole").c_str());
    // 450 whole frames against the oracle's 600 give "0.75", and the oracle's own rows give
    // "1.00". Without an oracle run, or with one that got no whole frame, there is nothing to
    // divide by and the result is "-".
    const auto vsOracle = [&](const std::string& l) -> std::string {
        const auto it = oracleWhole.find(resultField(l, "cell") + "/" + resultField(l, "flow"));
        if (it == oracleWhole.end() || it->second <= 0) return "-";
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", std::atof(resultField(l, "whole").c_str()) / it->second);
        return b;
    };
    if (std::FILE* csv = std::fopen((outDir + "/congestion.csv").c_str(), "w")) {
        // Each key brings its own trailing comma, so the two extra columns can follow directly.
        for (const std::string& k : csvKeys()) std::fprintf(csv, "%s,", k.c_str());
        std::fprintf(csv, "whole_vs_oracle,detail\n");
        for (const std::string& l : results) {
            for (const std::string& k : csvKeys())
                std::fprintf(csv, "%s,", resultField(l, k).c_str());
            std::fprintf(csv, "%s,\"%s\"\n", vsOracle(l).c_str(), resultField(l, "detail").c_str());
        }
        std::fclose(csv);
    }
    // The rows below must supply their cells in the order of this header, and the line of dashes
    // needs one entry per column.
    std::string md =
        "| cell | contender | whole fps while narrow, min / mean | decodable fps narrow | "
        "offered / capacity narrow (max 1 s) | p99 latency ms (max) | fps after widening, min / "
        "mean | p99 ms after widening | encoder Mbit/s after widening (min) | encoder Mbit/s "
        "min - max | audio lost % | last half Mbit/s delivered | whole frames vs oracle |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& l : results) {
        std::string who = resultField(l, "contender");
        // Cells with several cameras have one row per flow, which this suffix tells apart, as in
        // "oracle cam 2".
        if (resultField(l, "cameras") != "1") who += " cam " + resultField(l, "flow");
        // The minimum and the mean come from the same seconds, so they are "nan" together and
        // testing one is enough.
        const std::string narrowFps =
            resultField(l, "narrow_fps_min") == "nan"
                ? "-"
                : resultField(l, "narrow_fps_min") + " / " + resultField(l, "narrow_fps_mean");
        const std::string wideFps =
            resultField(l, "wide_fps_min") == "nan"
                ? "-"
                : resultField(l, "wide_fps_min") + " / " + resultField(l, "wide_fps_mean");
        md += "| " + resultField(l, "cell") + " | " + who + " | " + narrowFps + " | " +
              cellOr(resultField(l, "narrow_decodable_mean")) + " | " +
              cellOr(resultField(l, "offer_over_capacity_max")) + " | " +
              cellOr(resultField(l, "p99_ms")) + " (" + cellOr(resultField(l, "max_ms")) + ") | " +
              wideFps + " | " + cellOr(resultField(l, "wide_p99_ms")) + " | " +
              cellOr(resultField(l, "wide_encoder_min_mbit")) + " | " +
              cellOr(resultField(l, "encoder_min_mbit")) + " - " +
              cellOr(resultField(l, "encoder_max_mbit")) + " | " +
              cellOr(resultField(l, "audio_lost_pct")) + " | " +
              cellOr(resultField(l, "last_half_delivered_mbit")) + " | " + vsOracle(l) + " |\n";
    }
    // The first bar after the detail closes its cell; the others leave the remaining columns
    // empty.
    for (const std::string& l : skipped)
        md += "| " + resultField(l, "cell") + " | " + resultField(l, "contender") + " | " +
              (l.rfind("SKIPPED", 0) == 0 ? "skipped: " : "FAILED: ") + resultField(l, "detail") +
              " |||||||||||\n";
    if (std::FILE* f = std::fopen((outDir + "/congestion.md").c_str(), "w")) {
        std::fputs(md.c_str(), f);
        std::fclose(f);
    }
    std::printf("\n%s\n%d runs failed\n", md.c_str(), failures);
    // Any number of failures gives 1, since the count itself could overflow an exit status.
    return failures == 0 ? 0 : 1;
}

}  // namespace vidlane::bench::cc
