// The viewer's receive limit (avClientSetMaxBufSize): what a camera may make it
// grow to and for how long. The limit is one for the whole process, and every
// byte it allows is one a camera can make the viewer hold, so it grows only for a
// frame the camera announced and that then began to arrive, never past the
// user's cap, and goes back to where the user set it once large frames stop.
// The rule alone, on a clock the caller passes in; the viewer applies it.
#pragma once

#include <cstdint>

namespace vidtools {

// Room for a frame and the chunks that arrive behind it while it is read.
constexpr uint32_t kRecvLimitSlack = 256u << 10;
// An announced frame must begin to arrive within this, or the growth is undone.
constexpr int64_t kAnnouncedFrameWaitUs = 5000000;
// Large frames hold the grown limit this long after the last of them.
constexpr int64_t kLargeFrameHoldUs = 10000000;

class RecvLimitRule {
  public:
    // startBytes: where the user set the limit; maxBytes: the most it may grow to
    // (raised to startBytes when below it).
    RecvLimitRule(uint32_t startBytes, uint32_t maxBytes);

    uint32_t limit() const { return limit_; }
    uint32_t start() const { return start_; }
    uint32_t max() const { return max_; }
    // The limit that holds a frame of `bytes` and what follows it, within the cap.
    uint32_t fit(uint64_t bytes) const;

    // The camera announced that a frame of `bytes` (data and block) follows. The
    // limit grows at once, so that the frame arrives whole; false (and nothing
    // changes) when such a frame cannot fit within the cap.
    bool announced(uint32_t bytes, int64_t nowUs);
    // A frame of at least `bytes` began to arrive, or was settled (whole or not).
    // One the limit holds confirms an announcement of at most twice its size,
    // and keeps a grown limit while frames of at least half the confirmed size
    // keep coming.
    void frameSeen(uint64_t bytes, int64_t nowUs);
    // Undoes an announcement no frame followed in time and shrinks back once
    // large frames have stopped.
    void tick(int64_t nowUs);

  private:
    struct Grant {
        uint32_t bytes = 0;  // 0: none
        int64_t untilUs = 0;
    };
    void expire(int64_t nowUs);
    void settle();

    const uint32_t start_;
    const uint32_t max_;
    uint32_t limit_;
    Grant pending_;    // announced, not yet seen arriving
    Grant confirmed_;  // announced and seen arriving
};

}  // namespace vidtools
