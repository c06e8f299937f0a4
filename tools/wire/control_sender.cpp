/*
 * Queues control messages under mu_ and sends them in order from one thread, so callers don't wait
 * for the channel. The thread ends on stop() or when a send reports the channel over.
 */
#include "wire/control_sender.hpp"

#include "vidlane/vidlane.h"
#include "wire/control_messages.hpp"

namespace vidtools {

// thread_ is declared last in the class, so the queue, mutex and flags exist before loop() touches
// them.
ControlSender::ControlSender(int avIndex) : idx_(avIndex), thread_([this] { loop(); }) {}

ControlSender::~ControlSender() {
    stop();
}

bool ControlSender::requestKeyFrame(uint32_t frmNo) {
    std::vector<uint8_t> data(4);
    putLe32(data.data(), frmNo);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (keyQueued_) {
        // The waiting request keeps its place in the queue; just its frame number changes.
        for (Message& m : queue_) {
            if (m.type == kCtrlKeyFrameRequest) m.data = data;
        }
        return false;
    }
    keyQueued_ = true;
    queue_.push_back({kCtrlKeyFrameRequest, std::move(data)});
    cv_.notify_one();
    return true;
}

void ControlSender::send(uint32_t type, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    queue_.push_back({type, std::move(data)});
    cv_.notify_one();
}

void ControlSender::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        cv_.notify_one();
    }
    // Comes before the join, since the thread may be inside avSendIOCtrl, where cv_ cannot wake
    // it.
    avSendIOCtrlExit(idx_);
    if (thread_.joinable()) thread_.join();
}

void ControlSender::loop() {
    for (;;) {
        Message m;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so messages still waiting are dropped.
            if (stopping_) return;
            m = std::move(queue_.front());
            queue_.pop_front();
            // Cleared once taken: a loss seen while this one travels asks again.
            if (m.type == kCtrlKeyFrameRequest) keyQueued_ = false;
        }
        // Sent with mu_ released, so others can queue meanwhile.
        const int rc = avSendIOCtrl(idx_, m.type, reinterpret_cast<const char*>(m.data.data()),
                                    static_cast<int>(m.data.size()));
        if (vidlane_ends_channel(rc)) return;
    }
}

}  // namespace vidtools
