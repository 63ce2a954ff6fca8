// Monotonic clocks.
#pragma once

#include <cstdint>

namespace platform {

uint64_t MonotonicMicroseconds();
uint32_t TickCountMs();

}  // namespace platform
