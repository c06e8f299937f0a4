// The frame queue pointer: replaced by avClientCleanBuf and dropped by
// _checkAVClientStoped while channel threads may be using the queue. Users take a
// counted reference, so a queue is freed only after its last user is done with it.
#pragma once

#include <memory>
#include <utility>

#include "platform/platform.hpp"
#include "queue/packet_queue.hpp"

namespace vidlane {

class FrameQueueRef {
  public:
    std::shared_ptr<PacketQueue> get() const VIDLANE_EXCLUDES(mu_) {
        platform::MutexLock guard(mu_);
        return q_;
    }
    // Installs q (may be null); the old queue dies with its last user.
    void reset(std::shared_ptr<PacketQueue> q) VIDLANE_EXCLUDES(mu_) {
        std::shared_ptr<PacketQueue> old;
        {
            platform::MutexLock guard(mu_);
            old = std::move(q_);
            q_ = std::move(q);
        }
    }
    bool isNull() const VIDLANE_EXCLUDES(mu_) {
        platform::MutexLock guard(mu_);
        return q_ == nullptr;
    }

  private:
    // Guards the pointer only (held to copy or swap it); the queue has its own lock.
    mutable platform::Mutex mu_;
    std::shared_ptr<PacketQueue> q_ VIDLANE_GUARDED_BY(mu_);
};

}  // namespace vidlane
