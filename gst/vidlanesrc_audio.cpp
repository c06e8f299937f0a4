// vidlanesrc's audio thread: it reads the audio frames from the channel, holds
// them until the pads exist and pushes them on the audio pad.
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_wait.h"
#include "vidlanesrc_caps.hpp"
#include "vidlanesrc_private.hpp"

namespace vidgst {

namespace {

constexpr size_t kPendingAudioMax = 500;
constexpr int64_t kPendingAudioWindowUs = 1000000;
constexpr int kAudioPerPass = 16;
constexpr gulong kAudioHeldWaitUs = 2000;

}  // namespace

// The audio thread: reads audio until the stream ends or the element stops, then
// ends the audio pad.
void Receiver::audioLoop() {
    SrcImpl* s = self_->impl;
    while (!s->stopping.load() && !done_.load()) {
        if (finishing_.load()) {
            if (padsReady_.load(std::memory_order_acquire) && self_->audioPad != nullptr) {
                flushPending();
                gst_pad_push_event(self_->audioPad, gst_event_new_eos());
            }
            return;
        }
        if (pollAudio()) continue;
        if (avCheckAudioBuf(idx_) > 0) {
            // Held back for the jitter depth: no event marks the next arrival.
            g_usleep(kAudioHeldWaitUs);
        } else {
            avWaitEvents(idx_, AV_EVENT_AUDIO, kIdleWaitMaxMs);
        }
    }
}

// Takes the audio frames past the jitter depth; false when there were none.
bool Receiver::pollAudio() {
    bool progressed = false;
    for (int i = 0; i < kAudioPerPass && !done_.load(); ++i) {
        const int waiting = avCheckAudioBuf(idx_);
        if (waiting <= 0 || (waiting <= static_cast<int>(st_.audioDepth) && !endSeen_.load())) {
            break;
        }
        uint8_t data[vidtools::kAudioPacketMax];
        uint8_t block[vidtools::kAudioInfoSize];
        uint32_t frmNo = 0;
        const int rc = avRecvAudioData(idx_, reinterpret_cast<char*>(data), sizeof data,
                                       reinterpret_cast<char*>(block), sizeof block, &frmNo);
        if (rc == AV_ER_NO_DATA_YET) break;
        progressed = true;
        if (rc < 0) {
            if (closing(rc)) {
                closed(rc);
                break;
            }
            nextAudio_.store(frmNo + 1);
            audioDiscont_ = true;
            continue;
        }
        nextAudio_.store(frmNo + 1);
        vidtools::AudioInfo info;
        if (!vidtools::decodeAudioInfo(block, sizeof block, info) ||
            info.dataSize != static_cast<uint32_t>(rc) ||
            vidtools::crc32(data, static_cast<size_t>(rc)) != info.crc) {
            audioDiscont_ = true;
            continue;
        }
        const bool discont = audioDiscont_;
        audioDiscont_ = false;
        if (!padsReady_.load(std::memory_order_acquire)) {
            // Kept until the first key frame makes the pads.
            if (pending_.size() >= kPendingAudioMax) pending_.pop_front();
            pending_.push_back({std::vector<uint8_t>(data, data + rc), info.ptsUs, discont});
            continue;
        }
        flushPending();
        pushAudio(data, static_cast<size_t>(rc), info.ptsUs, discont);
    }
    return progressed;
}

// Pushes the audio kept until the pads were made, from shortly before the
// timeline's start on.
void Receiver::flushPending() {
    for (const PendingAudio& a : pending_) {
        if (a.ptsUs + kPendingAudioWindowUs >= basePtsUs_) {
            pushAudio(a.data.data(), a.data.size(), a.ptsUs, a.discont);
        }
    }
    pending_.clear();
}

// Pushes one audio frame on the audio pad.
void Receiver::pushAudio(const uint8_t* data, size_t size, int64_t ptsUs, bool discont) {
    if (self_->audioPad == nullptr || done_.load()) return;
    GstBuffer* buf = bytes_buffer(data, size);
    GST_BUFFER_PTS(buf) = toRunning(ptsUs);
    if (discont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    push(self_->audioPad, buf);
}

}  // namespace vidgst
