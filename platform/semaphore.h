// Counting semaphore with the semantics the relayer relies on: an initial and
// a maximum count, release by n that is all or nothing above the maximum,
// waits with a time-out, and open and close. Closing wakes every waiter with
// a failure, and a wait on a closed semaphore fails at once. The object
// itself lives as long as the process, so no thread can touch freed memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Opens (or reopens) with the given counts. Waiters of an earlier
  // opening have been failed by its Close.
  void Open(int32_t initial, int32_t maximum);
  void Close();
  bool IsOpen() const;
  // Adds n; fails and changes nothing when the count would pass the maximum,
  // when n is not positive, or when closed.
  bool Release(int32_t n);
  // Takes one; false on time-out or when closed (also while waiting).
  bool Wait(uint32_t timeoutMs);
  int32_t Count() const;  // for tests

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  uint64_t generation_ = 0;  // bumped by Close, so old waiters fail
  int32_t count_ = 0;
  int32_t maximum_ = 0;
};

}  // namespace platform
