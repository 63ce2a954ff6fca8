#include <windows.h>

#include "platform/clock.h"

namespace platform {

uint64_t MonotonicMicroseconds() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // In two steps, so that the product cannot overflow.
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

uint32_t TickCountMs() {
  return GetTickCount();
}

}  // namespace platform
