/*
 * Reads CLOCK_MONOTONIC as whole microseconds, and derives from it a 32-bit millisecond count that
 * wraps after about 49.7 days.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

uint64_t MonotonicMicroseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t TickCountMs() {
  return static_cast<uint32_t>(MonotonicMicroseconds() / 1000u);
}

}  // namespace platform
