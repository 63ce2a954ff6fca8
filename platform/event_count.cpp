#include "platform/event_count.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits>

namespace platform {

void EventCount::WaitSince(uint32_t seen, uint64_t timeoutUs) {
  timespec relative;
  timespec* limit = nullptr;
  if (timeoutUs != std::numeric_limits<uint64_t>::max()) {
    relative.tv_sec = static_cast<time_t>(timeoutUs / 1000000u);
    relative.tv_nsec = static_cast<long>(timeoutUs % 1000000u) * 1000;
    limit = &relative;
  }
  // Counted before the kernel compares the epoch: a Notify either sees the
  // sleeper or changed the epoch first, and then the futex does not sleep.
  sleepers_.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, seen, limit, nullptr,
          0);
  sleepers_.fetch_sub(1);
}

void EventCount::Notify(int count) {
  epoch_.fetch_add(1);
  if (sleepers_.load() > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace platform
