// The trace sink: every trace point calls it with level 0. It discards everything;
// the format attribute lets the compiler check every trace format.
#pragma once

namespace vidlane {

__attribute__((format(printf, 2, 3))) inline void TraceHook(int /*level*/, const char* /*fmt*/,
                                                            ...) {}

}  // namespace vidlane
