// Whether a channel runs recovery: the choice at its start, then the login
// agreement (the offer in the request, the answer in the response, taking the
// answer). Reserved header bytes carry both, which a peer that does not know
// recovery never examines.
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

bool recoveryActive(const AVInfo& r) {
    return r.m_recovery.active();
}

void recoveryChoose(AVInfo& r, int SID, uint8_t channel) {
    r.m_recovery.wanted.store(takeRecoveryChoice(SID, channel), std::memory_order_relaxed);
}

void recoveryOffer(AVInfo& r, uint8_t* request) {
    ChannelRecovery& rec = r.m_recovery;
    if (rec.wanted.load() == 0) return;
    putExtOffer(request, kExtChunkRecovery);
    rec.offered.store(1, std::memory_order_relaxed);
}

void recoveryAnswer(AVInfo& r, const uint8_t* request, size_t len, uint8_t* response) {
    ChannelRecovery& rec = r.m_recovery;
    if ((extOffered(request, len) & kExtChunkRecovery) == 0 || rec.wanted.load() == 0) return;
    putExtAnswer(response, kExtChunkRecovery);
    rec.agreed.store(1, std::memory_order_release);
}

void recoveryTakeAnswer(AVInfo& r, const uint8_t* response, size_t len) {
    ChannelRecovery& rec = r.m_recovery;
    if (rec.offered.load(std::memory_order_relaxed) == 0 ||
        (extAnswered(response, len) & kExtChunkRecovery) == 0 ||
        rec.agreed.load(std::memory_order_relaxed) != 0) {
        return;
    }
    rec.tracker.seedRttUs(sessionRT(r.m_nSID.load()) * 1000);
    rec.agreed.store(1, std::memory_order_release);
}

}  // namespace vidlane
