// Running the benchmark: one contender in one cell in this process, or every
// cell and contender, each in a fresh process of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "congestion/cells.hpp"
#include "congestion/relay.hpp"

namespace vidlane::bench::cc {

constexpr int kFps = 30;
constexpr int kAudioPeriodMs = 20;
constexpr int kAudioBytes = 120;       // an Opus frame of 20 ms at 48 kbit/s
constexpr uint64_t kAudioBps = 48000;  // what the audio adds to the stream
constexpr int kFrameHeader = 20;       // frame number, size, send time (ns), flags
constexpr double kOracleShare = 0.85;  // of the capacity, for the oracle's encoder
constexpr double kBinSeconds = 0.1;    // the relay's series

// What the camera side of one flow did in one second.
struct CameraSecond {
    double encoderBpsSum = 0;
    int frames = 0;  // encoded
    uint64_t sourceBytes = 0;
    double targetBpsSum = 0;
    int targets = 0;  // frames with a known target
    int refused = 0;
};

// Everything one flow of a run recorded, for the report.
struct FlowRecord {
    std::vector<CameraSecond> camera;
    std::vector<Second> viewer;     // the viewer's fields of Second
    std::vector<double> latencyMs;  // every whole frame
    uint64_t framesSent = 0;        // accepted by avSendFrameData
    uint64_t framesRefused = 0;
    uint64_t keyFrames = 0;
    uint64_t audioSent = 0;
    uint64_t audioReceived = 0;
    uint64_t audioLostReported = 0;
    uint64_t encodeLate = 0;  // frames encoded after their capture time had passed by a period
    double encodeMsMax = 0;
    std::vector<double> encodeMs;
    std::string detail;  // the channels' own counters
};

struct RunResult {
    std::string error;
    std::string skipped;  // why the contender did not run
    std::vector<FlowRecord> flows;
    RelayReport relay;
    double cpuPct = 0;
    long peakKb = 0;
};

// Streams the cell with one contender; the relay must have started already.
void runContender(const Cell& cell, const std::string& contender, LinkRelay& relay, RunResult& out);
// One contender in one cell in this process: writes its series and summary
// into outDir and prints a line.
int runCell(const Cell& cell, const std::string& contender, const std::string& outDir);
// The link check: raw UDP at constant rates through the emulator, against
// what the model says it must do.
int runLinkCheck(const std::string& outDir);
// The model alone in virtual time.
int checkModel();
// The camera's encoder: its rate against its setting, before and after a change.
int checkEncoder();
// The emulator alone, between programs run outside this one.
struct RelayModeOptions {
    std::string schedule = "6x10,2x10,6x10";
    unsigned short cameraPort = 0;
    int oneWayMs = 20;
    double queueMs = 200;
    double lossPct = 0;
    double askMbit = 4;  // narrow: the capacity below this
    double seconds = 0;  // 0: until SIGINT or SIGTERM
    std::string portFile;
    std::string outDir = ".";
    std::string label = "tools";
};
int runRelayMode(const RelayModeOptions& o);

// Every cell and contender, each by running this program (self) again.
int runAll(const std::string& self, const std::string& outDir, const std::vector<std::string>& only,
           const std::vector<std::string>& contenders);

// The value of key in a summary line ("" when absent).
std::string resultField(const std::string& line, const std::string& key);

// Writes the series and the summary of one run; returns the summary lines.
std::vector<std::string> writeReport(const Cell& cell, const std::string& contender,
                                     const RunResult& r, const std::string& outDir);

}  // namespace vidlane::bench::cc
