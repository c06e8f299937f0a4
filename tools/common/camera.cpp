/*
 * Plays a media source into a channel at the packets' due times. run() takes each packet, waits
 * for its time and passes it to sendVideo or sendAudio, while a second thread runs controlLoop for
 * the viewer's messages. The threads meet through flags: controlLoop reports a lost channel in
 * closed_, and run() ends the loop with done_. When the source has no more packets, finish()
 * drains the queue and sends the frame counts.
 */
#include "common/camera.hpp"

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/util.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_stats.h"

namespace vidtools {

bool isClosingCode(int code) {
    return code == AV_ER_SESSION_CLOSE_BY_REMOTE || code == AV_ER_REMOTE_TIMEOUT ||
           code == AV_ER_SESSION_INVALID || code == AV_ER_NOT_LOGGED_IN ||
           code == AV_ER_NO_SERVER_STARTED || code == AV_ER_INVALID_ARG;
}

namespace {
constexpr int kControlPollMs = 200;
constexpr int kDrainWaitMs = 10000;
// avSendAudioData hands the transport's own closing results through.
bool isTransportClosing(int code) { return code == -22 || code == -23 || code == -14; }
}  // namespace

int CameraStreamer::run() {
    std::thread control([this] { controlLoop(); });
    int result = 0;
    const int64_t start = steadyUs();
    MediaPacket pkt;
    for (;;) {
        if (stop_.load()) {
            result = 1;
            break;
        }
        if (const int c = closed_.load(); c != 0) {
            result = c;
            break;
        }
        if (!src_.next(pkt)) {
            result = finish();
            break;
        }
        // A wait that did not run to its end leads back to the stop check, with this packet
        // unsent.
        if (!sleepUntil(start + pkt.dueUs, stop_)) continue;
        const int rc = pkt.kind == MediaPacket::Kind::Video ? sendVideo(pkt) : sendAudio(pkt);
        if (rc != 0) {
            result = rc;
            break;
        }
    }
    // Set before the join, or controlLoop would keep polling an open channel and the join would
    // never return.
    done_.store(true);
    avSendIOCtrlExit(idx_);  // ends a pending end-of-stream message
    control.join();
    return result;
}

int CameraStreamer::sendVideo(const MediaPacket& pkt) {
    VideoInfo info;
    info.codec = src_.desc().video;
    info.key = pkt.key;
    info.dataSize = static_cast<uint32_t>(pkt.data.size());
    info.crc = crc32(pkt.data.data(), pkt.data.size());
    info.ptsUs = pkt.ptsUs;
    info.dtsUs = pkt.dtsUs;
    if (pkt.key) info.desc = src_.desc();
    const int64_t giveUp = steadyUs() + int64_t{opt_.queueRetryMs} * 1000;
    for (;;) {
        // Taken anew for each try, and the block encoded again, so the send time does not include
        // the wait for room in the queue.
        info.sentUs = wallUs();
        const std::vector<uint8_t> block = encodeVideoInfo(info);
        const int rc = avSendFrameData(idx_, reinterpret_cast<const char*>(pkt.data.data()),
                                       static_cast<int>(pkt.data.size()), block.data(),
                                       static_cast<int>(block.size()));
        // An alarm means the frame was queued although the queue is long, so it counts as sent and
        // must not be tried again.
        if (rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM) {
            if (rc != 0) counters_.queueAlarms.fetch_add(1);
            counters_.videoFrames.fetch_add(1);
            counters_.videoBytes.fetch_add(pkt.data.size());
            if (opt_.onSent) opt_.onSent(pkt);
            return 0;
        }
        // Only a full queue is worth waiting for. The wait ends at giveUp or on a stop, and the
        // frame is then dropped below.
        if (rc == AV_ER_EXCEED_MAX_SIZE && steadyUs() < giveUp && !stop_.load()) {
            counters_.queueFullRetries.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (rc == AV_ER_EXCEED_MAX_SIZE || rc == AV_ER_MEM_INSUFF) {
            // The viewer never learns of a frame that got no number, so the frames
            // that depend on it must not follow: go on from the next key frame.
            counters_.droppedQueueFull.fetch_add(1);
            src_.requestKeyFrame();
            return 0;
        }
        if (isClosingCode(rc)) return rc;
        std::fprintf(stderr, "camera: avSendFrameData: %s\n", resultText(rc).c_str());
        return rc;
    }
}

int CameraStreamer::sendAudio(const MediaPacket& pkt) {
    if (pkt.data.size() > kAudioDataMax) {
        counters_.audioDropped.fetch_add(1);
        // 0 keeps run() going: a lost audio packet is counted but does not end the stream.
        return 0;
    }
    AudioInfo info;
    info.codec = src_.desc().audio;
    info.dataSize = static_cast<uint16_t>(pkt.data.size());
    info.crc = crc32(pkt.data.data(), pkt.data.size());
    info.ptsUs = pkt.ptsUs;
    info.sentUs = wallUs();
    uint8_t block[kAudioInfoSize];
    encodeAudioInfo(info, block);
    const int rc = avSendAudioData(idx_, reinterpret_cast<const char*>(pkt.data.data()),
                                   static_cast<int>(pkt.data.size()), block, sizeof block);
    if (rc == 0) {
        counters_.audioFrames.fetch_add(1);
        if (opt_.onSent) opt_.onSent(pkt);
        return 0;
    }
    // Checked first, since these raw codes are not among those isClosingCode knows; all three
    // become the one closing code.
    if (isTransportClosing(rc)) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (isClosingCode(rc)) return rc;
    counters_.audioDropped.fetch_add(1);
    return 0;
}

// Waits until the send queue is empty, tells the viewer how many frames there
// were, and gives it time to take them and leave.
int CameraStreamer::finish() {
    AVChannelStats s{};
    const int64_t drainEnd = steadyUs() + int64_t{kDrainWaitMs} * 1000;
    for (;;) {
        s.size = sizeof s;
        // A failed query ends the wait as well, since the queue can no longer be watched.
        if (avGetChannelStats(idx_, &s) != 0 || s.sendQueueBytes == 0) break;
        if (stop_.load() || closed_.load() != 0 || steadyUs() > drainEnd) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t msg[8];
    const auto video = static_cast<uint32_t>(counters_.videoFrames.load());
    const auto audio = static_cast<uint32_t>(counters_.audioFrames.load());
    for (int i = 0; i < 4; ++i) {
        // Low byte first, video in bytes 0 to 3 and audio in 4 to 7: 300 video frames give 2C 01
        // 00 00. Dropped frames are not in the counts.
        msg[i] = static_cast<uint8_t>(video >> (8 * i));
        msg[4 + i] = static_cast<uint8_t>(audio >> (8 * i));
    }
    const int rc = avSendIOCtrl(idx_, kCtrlEndOfStream, reinterpret_cast<const char*>(msg), sizeof msg);
    // A stop can break off the message, so the failure is then reported as a stop and not as an
    // error.
    if (rc != 0) return stop_.load() ? 1 : rc;
    const int64_t lingerEnd = steadyUs() + int64_t{opt_.lingerMs} * 1000;
    while (closed_.load() == 0 && !stop_.load() && steadyUs() < lingerEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Takes the viewer's control messages; notices the channel closing.
void CameraStreamer::controlLoop() {
    char buf[1024];
    while (!done_.load()) {
        if (stop_.load()) {
            // Repeated on each pass while stopping, so a message that run() begins later is ended
            // too.
            avSendIOCtrlExit(idx_);
        }
        uint32_t type = 0;
        const int rc = avRecvIOCtrl(idx_, &type, buf, sizeof buf, kControlPollMs);
        if (rc >= 0) {
            if (type == kCtrlKeyFrameRequest) {
                counters_.keyRequests.fetch_add(1);
                src_.requestKeyFrame();
            }
        } else if (rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == AV_ER_REMOTE_TIMEOUT ||
                   rc == AV_ER_SESSION_INVALID) {
            // Stored before the pending message is ended, so that run() finds the reason once it
            // is free again.
            closed_.store(rc);
            avSendIOCtrlExit(idx_);
            return;
        } else if (rc != AV_ER_WAIT_TIMEOUT && rc != AV_ER_NO_DATA_YET &&
                   rc != AV_ER_BUFPARA_MAXSIZE_INSUFF) {
            // A time-out, missing data or a message too big for buf only costs this pass; any
            // other failure counts as the end of the channel.
            closed_.store(rc);
            return;
        }
    }
}

}  // namespace vidtools
