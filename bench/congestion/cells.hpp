// The cells of the congestion benchmark, its contenders, and what one run of a
// cell records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "congestion/schedule.hpp"

namespace vidlane::bench::cc {

struct Cell {
    std::string name;
    std::string schedule;  // Schedule::parse text
    int oneWayMs = 20;
    double queueMs = 200;
    double lossPct = 0;
    int cameras = 1;
    double askMbit = 4;  // what each camera's encoder is asked for
    std::string about;
};

// Every cell of a full run, in the order it runs them.
const std::vector<Cell>& allCells();
const Cell* findCell(const std::string& name);
// The contenders, in the order they alternate within a cell.
const std::vector<std::string>& allContenders();

// A span of schedule time [from, to) in seconds.
struct Window {
    double from;
    double to;
};
// Where each camera's share of the link (capacity / cameras) is below what it
// asks for, found at 10 ms resolution.
std::vector<Window> narrowWindows(const Schedule& s, int cameras, double askMbit);

// One second of one flow, as the cell records it.
struct Second {
    // the link (from the relay), for this flow
    double capacityMbit = 0;  // the whole link's, averaged over the second
    double offeredMbit = 0;
    double deliveredMbit = 0;
    double queueDropMbit = 0;
    double lossMbit = 0;
    double queueDelayMeanMs = 0;
    double queueDelayMaxMs = 0;
    // the camera
    double encoderMbit = 0;  // what the encoder was set to (mean over its frames)
    double sourceMbit = 0;   // what it produced
    double targetMbit = -1;  // congestion control's target; -1 when there is none
    int framesSent = 0;
    int framesRefused = 0;
    // the viewer, by the time it took the frame
    int whole = 0;
    int decodable = 0;  // whole, and every frame back to a key frame whole too
    int incomplete = 0;
    int lost = 0;
    int audioLost = 0;
    std::vector<double> latencyMs;  // of the whole frames
};

}  // namespace vidlane::bench::cc
