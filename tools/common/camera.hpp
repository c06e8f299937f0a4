// The camera's side of one channel: sends a source's frames in real time,
// answers key-frame requests and announces the end of the media.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/media_source.hpp"

namespace vidtools {

struct CameraCounters {
    std::atomic<uint64_t> videoFrames{0};     // accepted by avSendFrameData
    std::atomic<uint64_t> videoBytes{0};
    std::atomic<uint64_t> audioFrames{0};     // accepted by avSendAudioData
    std::atomic<uint64_t> queueFullRetries{0};  // AV_ER_EXCEED_MAX_SIZE answers retried
    std::atomic<uint64_t> droppedQueueFull{0};  // frames given up on a full queue
    std::atomic<uint64_t> queueAlarms{0};       // AV_ER_EXCEED_MAX_ALARM answers
    std::atomic<uint64_t> audioDropped{0};
    std::atomic<uint64_t> keyRequests{0};
};

struct CameraOptions {
    int queueRetryMs = 200;   // how long a frame may wait for room in the send queue
    int lingerMs = 10000;     // after the end: how long to wait for the viewer to leave
    // Called with every frame the library accepted (the demo keeps them to compare).
    std::function<void(const MediaPacket&)> onSent;
};

class CameraStreamer {
public:
    CameraStreamer(int avIndex, MediaSource& src, CameraOptions opt, const std::atomic<bool>& stop)
        : idx_(avIndex), src_(src), opt_(std::move(opt)), stop_(stop) {}
    // Streams until the media ends (then announces it and waits for the viewer to
    // leave), the channel closes or stop is set. 0 when the media was sent to its
    // end, 1 when stopped, else the code that closed the channel.
    int run();
    const CameraCounters& counters() const { return counters_; }

private:
    void controlLoop();
    int sendVideo(const MediaPacket& pkt);
    int sendAudio(const MediaPacket& pkt);
    int finish();

    int idx_;
    MediaSource& src_;
    CameraOptions opt_;
    const std::atomic<bool>& stop_;
    CameraCounters counters_;
    std::atomic<bool> done_{false};
    std::atomic<int> closed_{0};  // closing code seen by the control thread
};

bool isClosingCode(int code);

}  // namespace vidtools
