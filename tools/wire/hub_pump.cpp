// The hub's pump: the thread that reads the source and hands every packet to the
// viewers at its time, over and over for a looped file.
#include <algorithm>
#include <cstdio>

#include "wire/camera_hub.hpp"
#include "wire/util.hpp"

namespace vidtools {

namespace {
// Upper bound of one wait for the first viewers, so that a stop is seen in time.
constexpr int kViewerWaitMs = 100;
// The frame distance a looped file's next pass keeps when it had no two frames.
constexpr int64_t kDefaultFrameStepUs = 40000;
}  // namespace

// The source's next packet on the hub's timeline: a looped file's next pass
// goes on one frame after the last. False at the end (err set when a looped
// file could not be opened again).
bool CameraHub::nextPacket(MediaPacket& m, std::string& err) {
    for (;;) {
        if (src_->next(m)) break;
        if (!opt_.loop) return false;
        unsendablePrev_ += src_->unsendable();
        std::unique_ptr<MediaSource> again = open_(err);
        if (!again) return false;
        src_ = std::move(again);
        counters_.loops.fetch_add(1);
        dueShiftUs_ = lastDueUs_ + (frameStepUs_ > 0 ? frameStepUs_ : kDefaultFrameStepUs);
        newPass_ = true;
    }
    if (newPass_) {
        // The next pass continues the timeline one frame after the last one.
        const int64_t step = frameStepUs_ > 0 ? frameStepUs_ : kDefaultFrameStepUs;
        loopShiftUs_ = passMaxUs_ + step - std::min(m.ptsUs, m.dtsUs);
        newPass_ = false;
    }
    m.ptsUs += loopShiftUs_;
    m.dtsUs += loopShiftUs_;
    m.dueUs += dueShiftUs_;
    passMaxUs_ = std::max({passMaxUs_, m.ptsUs, m.dtsUs});
    lastDueUs_ = m.dueUs;
    return true;
}

int CameraHub::run(const std::atomic<bool>& stop) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop.load() && feeds_.size() < opt_.startAfter) {
            cv_.wait_for(lock, std::chrono::milliseconds(kViewerWaitMs));
        }
    }
    int result = 0;
    const int64_t start = steadyUs();
    int64_t lastVideoDts = INT64_MIN;
    MediaPacket m;
    std::string err;
    for (;;) {
        if (stop.load()) {
            result = 1;
            break;
        }
        if (!nextPacket(m, err)) {
            if (!err.empty()) {
                std::fprintf(stderr, "camera: %s\n", err.c_str());
                result = 2;
            }
            break;
        }
        if (!sleepUntil(start + m.dueUs, stop)) continue;
        if (m.kind == MediaPacket::Kind::Video) {
            if (lastVideoDts != INT64_MIN && m.dtsUs > lastVideoDts) {
                frameStepUs_ = m.dtsUs - lastVideoDts;
            }
            lastVideoDts = m.dtsUs;
        }
        deliver(std::move(m));
        m = MediaPacket{};
    }
    end(result == 0);
    return result;
}

}  // namespace vidtools
