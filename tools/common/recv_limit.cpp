#include "common/recv_limit.hpp"

#include <algorithm>

namespace vidtools {

RecvLimitRule::RecvLimitRule(uint32_t startBytes, uint32_t maxBytes)
    : start_(startBytes), max_(std::max(startBytes, maxBytes)), limit_(startBytes) {}

uint32_t RecvLimitRule::fit(uint64_t bytes) const {
    return static_cast<uint32_t>(std::min<uint64_t>(max_, 2 * bytes + kRecvLimitSlack));
}

bool RecvLimitRule::announced(uint32_t bytes, int64_t nowUs) {
    if (bytes > max_) return false;
    expire(nowUs);
    if (fit(bytes) > start_) {
        pending_.bytes = std::max(pending_.bytes, bytes);
        pending_.untilUs = nowUs + kAnnouncedFrameWaitUs;
    }
    settle();
    return true;
}

void RecvLimitRule::frameSeen(uint64_t bytes, int64_t nowUs) {
    expire(nowUs);
    // A frame the limit cannot hold was announced by no one: it proves nothing.
    if (bytes > limit_) return;
    if (pending_.bytes > 0 && 2 * bytes >= pending_.bytes) {
        // The camera's latest word on its frame sizes, also when smaller than the
        // one before: a larger frame is announced again.
        confirmed_.bytes = pending_.bytes;
        confirmed_.untilUs = nowUs + kLargeFrameHoldUs;
        pending_ = Grant{};
    } else if (confirmed_.bytes > 0 && 2 * bytes >= confirmed_.bytes) {
        confirmed_.untilUs = nowUs + kLargeFrameHoldUs;
    }
    settle();
}

void RecvLimitRule::tick(int64_t nowUs) {
    expire(nowUs);
    settle();
}

void RecvLimitRule::expire(int64_t nowUs) {
    if (pending_.bytes > 0 && nowUs >= pending_.untilUs) pending_ = Grant{};
    if (confirmed_.bytes > 0 && nowUs >= confirmed_.untilUs) confirmed_ = Grant{};
}

// The limit holds what the grants still cover, and never less than the start.
void RecvLimitRule::settle() {
    uint32_t want = start_;
    for (const Grant& g : {pending_, confirmed_}) {
        if (g.bytes > 0) want = std::max(want, fit(g.bytes));
    }
    limit_ = want;
}

}  // namespace vidtools
