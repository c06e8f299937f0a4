// The exported recovery calls: one-line forwarders into the channel's recovery
// state.
#include "api/c_boundary.hpp"
#include "core/channel_table.hpp"
#include "record/latency_budget.hpp"
#include "vidlane/vidlane_recovery.h"

namespace vidlane {
namespace {

int presetChannelRecovery(int SID, uint8_t channel, int enable) {
    if (SID < 0 || enable < -1 || enable > 1) return AV_ER_INVALID_ARG;
    return presetRecovery(SID, channel, enable) ? 0 : AV_ER_MEM_INSUFF;
}

int setChannelRecovery(int avIndex, int enable) {
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r || (enable != 0 && enable != 1)) return AV_ER_INVALID_ARG;
    r->m_recovery.wanted.store(static_cast<uint8_t>(enable), std::memory_order_relaxed);
    return 0;
}

int getChannelRecovery(int avIndex, int* pEnabled, int* pPeerAgreed) {
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    if (pEnabled != nullptr) *pEnabled = r->m_recovery.wanted.load() != 0 ? 1 : 0;
    if (pPeerAgreed != nullptr) *pPeerAgreed = r->m_recovery.agreed.load() != 0 ? 1 : 0;
    return 0;
}

int setLatencyBudget(int avIndex, unsigned int budgetMs) {
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r || budgetMs > kMaxBudgetMs) return AV_ER_INVALID_ARG;
    r->m_recovery.tracker.setBudgetMs(budgetMs);
    return 0;
}

int getLatencyBudget(int avIndex, unsigned int* pBudgetMs) {
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r || pBudgetMs == nullptr) return AV_ER_INVALID_ARG;
    *pBudgetMs = r->m_recovery.tracker.budgetMs();
    return 0;
}

}  // namespace
}  // namespace vidlane

extern "C" int avSetRecoveryDefault(int enable) noexcept {
    vidlane::recoveryDefault().store(enable != 0 ? 1 : 0);
    return 0;
}

extern "C" int avPresetChannelRecovery(int SID, uint8_t channel, int enable) noexcept {
    return vidlane::guarded([&] { return vidlane::presetChannelRecovery(SID, channel, enable); });
}

extern "C" int avSetChannelRecovery(int avIndex, int enable) noexcept {
    return vidlane::guarded([&] { return vidlane::setChannelRecovery(avIndex, enable); });
}

extern "C" int avGetChannelRecovery(int avIndex, int* pEnabled, int* pPeerAgreed) noexcept {
    return vidlane::guarded(
        [&] { return vidlane::getChannelRecovery(avIndex, pEnabled, pPeerAgreed); });
}

extern "C" int avSetLatencyBudget(int avIndex, unsigned int budgetMs) noexcept {
    return vidlane::guarded([&] { return vidlane::setLatencyBudget(avIndex, budgetMs); });
}

extern "C" int avGetLatencyBudget(int avIndex, unsigned int* pBudgetMs) noexcept {
    return vidlane::guarded([&] { return vidlane::getLatencyBudget(avIndex, pBudgetMs); });
}
