#include <windows.h>

#include <limits>

#include "platform/event_count.h"

namespace platform {
namespace {

// One lock and condition for every EventCount: sleepers are few, and a
// Notify that finds none takes neither.
SRWLOCK Lock = SRWLOCK_INIT;
CONDITION_VARIABLE Changed = CONDITION_VARIABLE_INIT;

}  // namespace

void EventCount::WaitSince(uint32_t seen, uint64_t timeoutUs) {
  DWORD ms = INFINITE;
  if (timeoutUs != std::numeric_limits<uint64_t>::max()) {
    const uint64_t rounded = (timeoutUs + 999u) / 1000u;
    ms = rounded >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(rounded);
  }
  AcquireSRWLockExclusive(&Lock);
  // Counted before the epoch is compared: a Notify either sees the sleeper
  // and wakes it under the lock, or changed the epoch first.
  sleepers_.fetch_add(1);
  if (epoch_.load() == seen) SleepConditionVariableSRW(&Changed, &Lock, ms, 0);
  sleepers_.fetch_sub(1);
  ReleaseSRWLockExclusive(&Lock);
}

void EventCount::Notify(int) {
  epoch_.fetch_add(1);
  if (sleepers_.load() <= 0) return;
  // A sleeper that compared the old epoch is asleep once the lock is free.
  AcquireSRWLockExclusive(&Lock);
  ReleaseSRWLockExclusive(&Lock);
  // Sleepers of other EventCounts share the condition; they look again.
  WakeAllConditionVariable(&Changed);
}

}  // namespace platform
