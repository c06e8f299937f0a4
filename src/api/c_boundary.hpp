// The guard every exported function runs its body in, so that no exception
// crosses the C boundary.
#pragma once

#include <new>

#include "vidlane/vidlane.h"

namespace vidlane {

// Runs f and returns its result. Running out of memory is the one failure the
// calls have a code for (AV_ER_MEM_INSUFF); anything else thrown (a lock or a
// thread the system refused) means the call could not be carried out as asked,
// which the caller can only treat as a bad request: AV_ER_INVALID_ARG.
template <typename F>
int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return AV_ER_MEM_INSUFF;
    } catch (...) {
        return AV_ER_INVALID_ARG;
    }
}

// For the calls that return nothing: whatever was thrown is dropped.
template <typename F>
void guardedVoid(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace vidlane
