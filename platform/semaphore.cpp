/*
 * A counting semaphore whose count, open flag and generation share one 64-bit word, state_, so
 * that a compare-exchange changes them together. Waiters take units through TryTake and sleep on
 * changes_ when there are none; Release, Open and Close notify it. Opening and closing move the
 * generation on, which sends away waiters that began before.
 */
#include "platform/semaphore.h"

#include <time.h>

#include <climits>
#include <limits>

namespace platform {
namespace {

// Bits 0 to 31 hold the count, bit 32 the open flag and the 31 bits above it the generation:
// generation 1, open, with 3 units is 0x300000003.
constexpr uint64_t kOpenBit = uint64_t{1} << 32;
constexpr int kGenerationShift = 33;

uint32_t CountOf(uint64_t s) {
  return static_cast<uint32_t>(s);
}
bool OpenIn(uint64_t s) {
  return (s & kOpenBit) != 0;
}
uint32_t GenerationOf(uint64_t s) {
  return static_cast<uint32_t>(s >> kGenerationShift);
}
uint64_t MakeState(uint32_t generation, bool open, uint32_t count) {
  return (uint64_t{generation & 0x7FFFFFFFu} << kGenerationShift) | (open ? kOpenBit : 0) | count;
}

uint64_t NowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace

void Semaphore::Open(int32_t initial, int32_t maximum) {
  const int32_t top = maximum < 0 ? 0 : maximum;
  const int32_t count = initial < 0 ? 0 : (initial > top ? top : initial);
  // Stored before the state changes, so a Release that sees the new state also sees the new
  // maximum.
  maximum_.store(top);
  uint64_t s = state_.load();
  // A reopening is a new object for anyone still waiting on the old one.
  while (!state_.compare_exchange_weak(
      s, MakeState(GenerationOf(s) + 1, true, static_cast<uint32_t>(count)))) {
  }
  changes_.Notify(INT_MAX);
}

void Semaphore::Close() {
  uint64_t s = state_.load();
  do {
    // Closing twice changes nothing, and the generation stays.
    if (!OpenIn(s)) return;
  } while (!state_.compare_exchange_weak(s, MakeState(GenerationOf(s) + 1, false, 0)));
  changes_.Notify(INT_MAX);
}

bool Semaphore::IsOpen() const {
  return OpenIn(state_.load());
}

bool Semaphore::Release(int32_t n) {
  if (n <= 0) return false;
  uint64_t s = state_.load();
  uint32_t count;
  for (;;) {
    if (!OpenIn(s)) return false;
    count = CountOf(s);
    // All or nothing: written so that count + n cannot overflow.
    if (n > maximum_.load() - static_cast<int32_t>(count)) return false;
    // The count never passes the maximum, so the addition cannot carry into the open bit. With
    // maximum 10 and count 8, releasing 3 was refused above.
    if (state_.compare_exchange_weak(s, s + static_cast<uint32_t>(n))) break;
  }
  // Wakes sleepers only once the total reaches what is wanted: with 4 wanted and none there,
  // releasing 3 wakes nobody, and 1 more does.
  if (static_cast<int32_t>(count) + n >= wanted_.load()) changes_.Notify(n);
  return true;
}

// Takes what is there, up to n: 3 of 5 wanted when the count is 3. Returns 0 when it is empty and
// -1 when the semaphore was closed or reopened since the caller read its generation.
int32_t Semaphore::TryTake(int32_t n, uint32_t generation) {
  uint64_t s = state_.load();
  for (;;) {
    if (!OpenIn(s) || GenerationOf(s) != (generation & 0x7FFFFFFFu)) return -1;
    const uint32_t count = CountOf(s);
    if (count == 0) return 0;
    const uint32_t take = count < static_cast<uint32_t>(n) ? count : static_cast<uint32_t>(n);
    if (state_.compare_exchange_weak(s, s - take)) return static_cast<int32_t>(take);
  }
}

bool Semaphore::Wait(uint32_t timeoutMs) {
  const uint64_t s = state_.load();
  if (!OpenIn(s)) return false;
  const uint32_t mine = GenerationOf(s);
  // The largest timeout means no deadline; 0 makes a single attempt without sleeping.
  const bool forever = timeoutMs == std::numeric_limits<uint32_t>::max();
  const uint64_t deadline = forever ? 0 : NowUs() + uint64_t{timeoutMs} * 1000u;
  for (;;) {
    int32_t r = TryTake(1, mine);
    if (r != 0) return r > 0;
    uint64_t left = std::numeric_limits<uint64_t>::max();
    if (!forever) {
      const uint64_t now = NowUs();
      if (now >= deadline) return false;
      left = deadline - now;
    }
    // Read before the last look, so a release in between ends the sleep.
    const uint32_t seen = changes_.Current();
    r = TryTake(1, mine);
    if (r != 0) return r > 0;
    changes_.WaitSince(seen, left);
  }
}

int32_t Semaphore::WaitMany(int32_t n, uint32_t stepTimeoutMs) {
  const uint64_t s = state_.load();
  if (!OpenIn(s) || n <= 0) return 0;
  const uint32_t mine = GenerationOf(s);
  int32_t taken = 0;
  uint64_t stepEnd = NowUs() + uint64_t{stepTimeoutMs} * 1000u;
  while (taken < n) {
    int32_t r = TryTake(n - taken, mine);
    if (r < 0) break;
    if (r > 0) {
      taken += r;
      // Each gain restarts the time-out, so it limits the wait for more units and not the whole
      // call.
      stepEnd = NowUs() + uint64_t{stepTimeoutMs} * 1000u;
      continue;
    }
    const uint64_t now = NowUs();
    if (now >= stepEnd) break;
    // Asked for before the last look: a release that brings enough after it
    // sees what is wanted and wakes the sleep.
    wanted_.store(n - taken);
    const uint32_t seen = changes_.Current();
    r = TryTake(n - taken, mine);
    if (r == 0) changes_.WaitSince(seen, stepEnd - now);
    // Back to 1, so that a release of a single unit notifies again.
    wanted_.store(1);
    // A close or reopening ends the wait, but units already taken are still reported.
    if (r < 0) break;
    taken += r;
    if (r > 0) stepEnd = NowUs() + uint64_t{stepTimeoutMs} * 1000u;
  }
  return taken;
}

int32_t Semaphore::Count() const {
  const uint64_t s = state_.load();
  return OpenIn(s) ? static_cast<int32_t>(CountOf(s)) : 0;
}

}  // namespace platform
