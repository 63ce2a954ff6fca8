// Counting semaphore with the semantics the relayer relies on: an initial and
// a maximum count, release by n that is all or nothing above the maximum,
// waits with a time-out, and open and close. Closing wakes every waiter with
// a failure, and a wait on a closed semaphore fails at once. The object
// itself lives as long as the process, so no thread can touch freed memory.
//
// Built on futexes: a release or wait that finds nobody to wake or nothing to
// wait for makes no system call, and a release by n wakes at most n waiters.
// On Windows, on the system's semaphores.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event_count.h"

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
  // Takes n, waiting at most stepTimeoutMs for each next one: stops when a
  // whole step passes with nothing taken, or when closed. Returns the number
  // taken. It sleeps until all it still needs are there, so releases that
  // leave it short do not wake it. For a semaphore with this one waiter.
  int32_t WaitMany(int32_t n, uint32_t stepTimeoutMs);
  int32_t Count() const;  // for tests

 private:
#ifdef _WIN32
  // One opening: a system semaphore and a manual-reset event that its
  // Close sets, so that every waiter of that opening wakes with a failure.
  struct Opening {
    void* semaphore = nullptr;      // HANDLE
    void* closed = nullptr;         // HANDLE
    std::atomic<int32_t> count{0};  // mirrors the system count, for Count()
    std::atomic<int32_t> users{0};  // calls inside the opening's handles
  };
  // Takes the current opening for a call; nullptr when closed.
  Opening* Enter();
  void Leave(Opening* opening);

  std::atomic<Opening*> current_{nullptr};
  std::atomic<int32_t> maximum_{0};
#else
  // Tries to take up to n; the number taken, or -1 when closed or reopened
  // since `generation` was read.
  int32_t TryTake(int32_t n, uint32_t generation);

  // State word: generation (bumped by Open and Close) in the top 31 bits,
  // open flag, and the count in the low 32 bits. Changed only by
  // compare-and-swap, so a release can never land in another opening.
  std::atomic<uint64_t> state_{0};
  // Notified after every change of state_: what sleepers wait on.
  EventCount changes_;
  std::atomic<int32_t> maximum_{0};
  // What the sleeper needs before a release wakes it: 1 but inside WaitMany.
  std::atomic<int32_t> wanted_{1};  // written by Open before the state says open
#endif
};

}  // namespace platform
