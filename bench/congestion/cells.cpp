/*
 * Keeps the fixed tables of cells and contenders, looks cells up by name and turns a schedule into
 * the spans where a camera's share is too small.
 */
#include "congestion/cells.hpp"

namespace vidlane::bench::cc {

const std::vector<Cell>& allCells() {
    static const std::vector<Cell> cells = {
        {"steps", "6x10,2x10,6x10", 20, 200, 0, 1, 4,
         "6 -> 2 -> 6 Mbit/s, 10 s each, 200 ms queue, 20 ms each way"},
        {"steps-rtt20", "6x10,2x10,6x10", 10, 200, 0, 1, 4, "the same steps, 10 ms each way"},
        {"steps-rtt100", "6x10,2x10,6x10", 50, 200, 0, 1, 4, "the same steps, 50 ms each way"},
        {"drop-1", "6x5,1x10,6x7", 20, 200, 0, 1, 4, "6 -> 1 -> 6 Mbit/s (5, 10 and 7 s)"},
        {"sawtooth", "6-1.5x10,1.5-6x10,6-1.5x10", 20, 200, 0, 1, 4,
         "linear 6 -> 1.5 -> 6 -> 1.5 Mbit/s, 10 s each way (period 20 s)"},
        {"loss", "2x14", 20, 200, 1, 1, 4, "2 Mbit/s with 1 % random loss on the link"},
        {"shared", "4x20", 20, 200, 0, 2, 4, "two cameras, each asked for 4, through one 4 Mbit/s"},
        {"clean", "10x12", 20, 200, 0, 1, 4, "a clean 10 Mbit/s link, a 4 Mbit/s stream"},
    };
    return cells;
}

// The pointer leads into the static table, so it stays valid until the program ends; an unknown
// name gives null.
const Cell* findCell(const std::string& name) {
    for (const Cell& c : allCells())
        if (c.name == name) return &c;
    return nullptr;
}

const std::vector<std::string>& allContenders() {
    static const std::vector<std::string> who = {"vidlane", "vidlane-norecovery", "oracle",
                                                 "vidlane-cc"};
    return who;
}

// With one camera asking 4, "steps" gives one window, about 10 to 20 s; "shared" leaves 4 / 2 = 2
// each and gives the whole 20 s. A share equal to the request is not narrow.
std::vector<Window> narrowWindows(const Schedule& s, int cameras, double askMbit) {
    std::vector<Window> out;
    const double end = s.duration();
    const double step = 0.01;
    bool in = false;
    double from = 0;
    for (int i = 0; i * step < end; ++i) {
        const double t = i * step;
        // Sampled mid-step, so a change of rate on a step's edge falls clearly to one side.
        const bool narrow = s.mbitAt(t + step / 2) / cameras < askMbit;
        if (narrow && !in) from = t;
        if (!narrow && in) out.push_back({from, t});
        in = narrow;
    }
    // A span still narrow at the end has no later sample to close it.
    if (in) out.push_back({from, end});
    return out;
}

}  // namespace vidlane::bench::cc
