// The application's side of recovery: the bodies of the recovery calls
// (vidlane_recovery.h), what avSendIOCtrl tells recovery, and what the statistics
// read of it.
#include "core/channel_table.hpp"
#include "record/latency_budget.hpp"
#include "recovery/recovery.hpp"
#include "vidlane/vidlane.h"

namespace vidlane {

int setRecoveryDefault(int enable) {
    recoveryDefault().store(enable != 0 ? 1 : 0);
    return 0;
}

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

void recoveryOnDelayAsked(AVInfo& r, uint16_t ms) {
    r.m_recovery.tracker.setAskedPauseMs(ms);
}

uint32_t recoveryRttUs(const AVInfo& r) {
    return r.m_recovery.tracker.rttUs();
}

}  // namespace vidlane
