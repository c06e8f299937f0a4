// The viewer's side of one channel: takes video and audio out of the library,
// checks each frame against its information block, asks for key frames after a
// loss and remuxes what arrived whole into a Matroska file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/media_source.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidtools {

struct ViewerOptions {
    std::string output = "received.mkv";
    double durationSec = 0;   // 0: until the camera ends the stream
    int audioDepth = 8;       // audio frames kept back so that resends can fill gaps
    int endWaitMs = 2000;     // after the end message: how long to wait for stragglers
    // (seconds after the start, delay in ms) pairs: inner slow-down requests.
    std::vector<std::pair<double, uint16_t>> slowDowns;
    // Seconds after the start at which to ask for a key frame without a loss.
    std::vector<double> keyRequestsAt;
    bool progress = true;
    // Called with every frame written into the file.
    std::function<void(MediaPacket::Kind, const uint8_t*, size_t)> onWritten;
};

struct ViewerReport {
    uint64_t framesDelivered = 0;   // whole frames the library handed out
    uint64_t framesWritten = 0;
    uint64_t lost = 0;              // AV_ER_FRAME_LOST answers
    uint64_t incomplete = 0;        // AV_ER_INCOMPLETE_FRAME answers
    uint64_t corrupt = 0;           // whole by the library but failing our check
    uint64_t skippedUntilKey = 0;   // whole, but waiting for a key frame
    uint64_t missingAtEnd = 0;      // announced by the camera, never reported
    uint64_t audioDelivered = 0;
    uint64_t audioWritten = 0;
    uint64_t audioLost = 0;
    uint64_t audioCorrupt = 0;
    uint64_t keyRequests = 0;
    uint64_t slowDownsSent = 0;
    bool endSeen = false;
    uint32_t endVideo = 0;          // frames the camera announced
    uint32_t endAudio = 0;
    uint64_t videoBytes = 0;
    uint64_t audioBytes = 0;
    double elapsedSec = 0;
    double latencyP50Ms = 0;
    double latencyP99Ms = 0;
    double latencyMaxMs = 0;
    int closedCode = 0;             // why the channel ended, 0 when it did not
    bool writeFailed = false;
    AVChannelStats stats{};         // the channel's statistics at the end
};

// Receives on the client channel avIndex until the stream ends, the duration is
// over, the channel closes or stop is set.
ViewerReport runViewer(int avIndex, const ViewerOptions& opt, const std::atomic<bool>& stop);

void printSummary(const ViewerReport& r, const std::string& output);
bool writeStatsJson(const std::string& path, const ViewerReport& r, std::string& err);

}  // namespace vidtools
