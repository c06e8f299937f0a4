// The exported recovery calls: one-line forwarders into src/recovery/.
#include "api/c_boundary.hpp"
#include "recovery/recovery.hpp"
#include "vidlane/vidlane_recovery.h"

// Storing the default cannot fail, so it needs no guard.
extern "C" int avSetRecoveryDefault(int enable) noexcept {
    // No guard stands here, so an exception thrown by this call would hit noexcept and end the
    // process.
    return vidlane::setRecoveryDefault(enable);
}

// Addressed by session and channel number, so the caller needs no avIndex.
extern "C" int avPresetChannelRecovery(int SID, uint8_t channel, int enable) noexcept {
    // Capturing by reference is sound because guarded runs the lambda before it returns;
    // std::bad_alloc becomes AV_ER_MEM_INSUFF, any other exception AV_ER_INVALID_ARG.
    return vidlane::guarded([&] { return vidlane::presetChannelRecovery(SID, channel, enable); });
}

extern "C" int avSetChannelRecovery(int avIndex, int enable) noexcept {
    return vidlane::guarded([&] { return vidlane::setChannelRecovery(avIndex, enable); });
}

extern "C" int avGetChannelRecovery(int avIndex, int* pEnabled, int* pPeerAgreed) noexcept {
    // Both out pointers pass through unchecked; a null one is the callee's to handle.
    return vidlane::guarded(
        [&] { return vidlane::getChannelRecovery(avIndex, pEnabled, pPeerAgreed); });
}

extern "C" int avSetLatencyBudget(int avIndex, unsigned int budgetMs) noexcept {
    return vidlane::guarded([&] { return vidlane::setLatencyBudget(avIndex, budgetMs); });
}

extern "C" int avGetLatencyBudget(int avIndex, unsigned int* pBudgetMs) noexcept {
    return vidlane::guarded([&] { return vidlane::getLatencyBudget(avIndex, pBudgetMs); });
}
