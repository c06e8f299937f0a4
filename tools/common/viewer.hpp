// The viewer's side of one channel: takes video and audio out of the library,
// checks each frame against its information block, asks for key frames after a
// loss and remuxes what arrived whole into a Matroska file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vidlane/vidlane_stats.h"
#include "wire/media_source.hpp"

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
    uint32_t recvLimitBytes = 1u << 20;      // receive limit to start with and to go back to
    uint32_t recvLimitMaxBytes = 64u << 20;  // the most an announced frame may grow it to
    // Tests: the clock of the receive limit's rule (the steady clock when empty),
    // and every limit set, from the receiving thread.
    std::function<int64_t()> clockUs;
    std::function<void(uint32_t)> onRecvLimit;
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
    uint64_t alreadyWritten = 0;    // sent again from a key frame, in the file already
    uint64_t missingAtEnd = 0;      // announced by the camera, never reported
    uint64_t audioDelivered = 0;
    uint64_t audioWritten = 0;
    uint64_t audioLost = 0;
    uint64_t audioCorrupt = 0;
    uint64_t keyRequests = 0;
    uint64_t slowDownsSent = 0;
    bool endSeen = false;
    uint32_t endVideo = 0;          // frames the camera announced (all sessions)
    uint32_t endAudio = 0;
    double firstVideoAfterSec = -1; // from login to the first video frame written
    uint64_t recvLimitGrown = 0;    // for frames announced
    uint64_t recvLimitShrunk = 0;   // lowered: no announced frame came, large frames stopped, or smaller
    uint64_t recvLimitRefused = 0;  // announcements of frames above the cap
    uint32_t recvLimitPeakBytes = 0;
    uint64_t videoBytes = 0;
    uint64_t audioBytes = 0;
    double elapsedSec = 0;
    double latencyP50Ms = 0;
    double latencyP99Ms = 0;
    double latencyMaxMs = 0;
    uint64_t queueDrops = 0;        // packets the receive queue had no room for (all sessions)
    uint32_t recvLimitBytes = 0;    // receive limit at the end
    uint64_t reconnects = 0;        // sessions after the first
    int closedCode = 0;             // why the last channel ended, 0 when it did not
    bool busy = false;              // the camera refused: it serves busyViewers already
    uint32_t busyViewers = 0;
    bool durationOver = false;
    bool writeFailed = false;
    AVChannelStats stats{};         // channel statistics, summed over the sessions
};

// Writes one output file from one or more sessions with a camera: a session that
// follows another continues the file after a gap of the time it was away.
class Recorder {
public:
    Recorder(const ViewerOptions& opt, const std::atomic<bool>& stop);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Receives on the client channel avIndex until the stream ends, the duration
    // is over, the channel closes, the camera says it is busy, or stop is set.
    void receive(int avIndex);
    const ViewerReport& report() const;
    // Closes the file; the final report.
    ViewerReport finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// One session, file closed at its end.
ViewerReport runViewer(int avIndex, const ViewerOptions& opt, const std::atomic<bool>& stop);

void printSummary(const ViewerReport& r, const std::string& output);
bool writeStatsJson(const std::string& path, const ViewerReport& r, std::string& err);

}  // namespace vidtools
