// The exported pacing call: stores the rate the channel's send thread paces by.
#include "api/c_boundary.hpp"
#include "core/channel_table.hpp"
#include "vidlane/vidlane_pacing.h"

namespace vidlane {
namespace {

int servSetSendRate(int avIndex, uint64_t bytesPerSecond, uint32_t burstBytes) {
    const AVInfoPtr r = ensureRecordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    r->m_pacer.m_nBurst.store(burstBytes, std::memory_order_relaxed);
    r->m_pacer.m_nRate.store(bytesPerSecond, std::memory_order_relaxed);
    return 0;
}

}  // namespace
}  // namespace vidlane

extern "C" int avServSetSendRate(int avIndex, uint64_t bytesPerSecond,
                                 uint32_t burstBytes) noexcept {
    return vidlane::guarded(
        [&] { return vidlane::servSetSendRate(avIndex, bytesPerSecond, burstBytes); });
}
