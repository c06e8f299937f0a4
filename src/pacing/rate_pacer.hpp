// Pacing a server channel's video by rate: a token bucket in its virtual
// scheduling form (each packet moves a theoretical send time on by its bytes at
// the rate; packets may run ahead of it by the burst). The send thread consults
// it after every packet.
#pragma once

#include <cstdint>

#include "record/pacing_state.hpp"

namespace vidlane {

struct AVInfo;

// After the send thread wrote a packet of bytes: pauses until the schedule lets
// the next packet go. False (no pause) when no rate is set.
bool paceByRate(AVInfo& r, uint32_t bytes);

}  // namespace vidlane
