/*
 * Keeps a mutex-guarded list of recovery choices, at most one per session and channel pair.
 * presetRecovery adds, replaces or removes an entry; takeRecoveryChoice consumes it, so a second
 * take for the same pair falls back to recoveryDefault.
 */
#include "record/recovery_state.hpp"

#include <algorithm>
#include <vector>

namespace vidlane {

namespace {

// Choices made for channels not yet started, a few at a time in practice.
struct Presets {
    struct Choice {
        int sid;
        uint8_t channel;
        uint8_t enable;
    };
    static constexpr size_t kMax = 1024;
    platform::Mutex mu;
    std::vector<Choice> choices VIDLANE_GUARDED_BY(mu);
    // The iterator is good only while mu stays held and choices is unchanged.
    std::vector<Choice>::iterator find(int sid, uint8_t channel) VIDLANE_REQUIRES(mu) {
        return std::find_if(choices.begin(), choices.end(),
                            [&](const Choice& c) { return c.sid == sid && c.channel == channel; });
    }
};

// The one table of pending choices.
Presets& presets() {
    static Presets p;
    return p;
}

}  // namespace

std::atomic<uint8_t>& recoveryDefault() {
    // Built on the first call, so static initialisers elsewhere can already use it.
    static std::atomic<uint8_t> on{1};
    return on;
}

bool presetRecovery(int SID, uint8_t channel, int enable) {
    Presets& p = presets();
    platform::MutexLock guard(p.mu);
    const auto at = p.find(SID, channel);
    if (enable < 0) {
        if (at != p.choices.end()) p.choices.erase(at);
        return true;
    }
    if (at != p.choices.end()) {
        at->enable = static_cast<uint8_t>(enable);
        return true;
    }
    // Checked only after the search: with 1024 choices pending, an existing one can still be
    // changed or removed.
    if (p.choices.size() >= Presets::kMax) return false;
    p.choices.push_back(Presets::Choice{SID, channel, static_cast<uint8_t>(enable)});
    return true;
}

uint8_t takeRecoveryChoice(int SID, uint8_t channel) {
    Presets& p = presets();
    platform::MutexLock guard(p.mu);
    const auto at = p.find(SID, channel);
    if (at == p.choices.end()) return recoveryDefault().load(std::memory_order_relaxed);
    // Copied before the erase, which invalidates at.
    const uint8_t enable = at->enable;
    p.choices.erase(at);
    return enable;
}

void clearRecoveryPresets() {
    Presets& p = presets();
    platform::MutexLock guard(p.mu);
    p.choices.clear();
}

}  // namespace vidlane
