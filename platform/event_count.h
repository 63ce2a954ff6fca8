// Lets threads sleep until something they watch may have changed: read
// Current(), look at the condition, and while it does not hold, WaitSince()
// the value read. Any Notify() after that read ends the wait, so no change
// can slip in between the look and the sleep.
//
// Built on a futex: a Notify that finds nobody asleep makes no system call.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class EventCount {
 public:
  uint32_t Current() const { return epoch_.load(); }
  // Sleeps at most timeoutUs (UINT64_MAX: no limit) unless a Notify came
  // after `seen` was read. It may also return early; callers look again.
  void WaitSince(uint32_t seen, uint64_t timeoutUs);
  // Wakes at most `count` sleepers.
  void Notify(int count);

 private:
  std::atomic<uint32_t> epoch_{0};
  std::atomic<int32_t> sleepers_{0};
};

}  // namespace platform
