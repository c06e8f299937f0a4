#include "core/library.hpp"

#include "core/channel_table.hpp"
#include "record/recovery_state.hpp"
#include "vidlane/vidlane.h"

namespace vidlane {

LibraryState& lib() {
    static LibraryState state;
    return state;
}

int initialize(int count) {
    return tableCreate(count <= 0 ? 1 : count);
}

int deInitialize() {
    clearRecoveryPresets();
    return tableDestroy();
}

int servSetMaxBufSize(int kilobytes) {
    const uint32_t limit = static_cast<uint32_t>(kilobytes) << 10;
    lib().servMaxBuf.store(limit, std::memory_order_relaxed);
    return static_cast<int>(limit);
}

int clientSetMaxBufSize(int kilobytes) {
    const uint32_t limit = static_cast<uint32_t>(kilobytes) << 10;
    lib().clientMaxBuf.store(limit, std::memory_order_relaxed);
    return static_cast<int>(limit);
}

}  // namespace vidlane

// The platform's load and unload notifications do nothing and report success; a
// shared object on this platform needs no entry of its own for that.
