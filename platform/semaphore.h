// Counting semaphore with the semantics the relayer relies on: an initial and
// a maximum count, release by n that is all or nothing above the maximum,
// waits with a time-out, and open and close. Closing wakes every waiter with
// a failure, and a wait on a closed semaphore fails at once. The object
// itself lives as long as the process, so no thread can touch freed memory.
//
// Built on futexes: a release or wait that finds nobody to wake or nothing to
// wait for makes no system call, and a release by n wakes at most n waiters.
#pragma once

#include <atomic>
#include <cstdint>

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
  // Takes up to n, one after the other, each within timeoutMs of the one
  // before (the first within timeoutMs of the call): the same as n calls of
  // Wait that stop at the first failure, with the caller woken only once the
  // n are there or the time is up. Returns how many it took. Meant for one
  // waiting thread at a time (concurrent Wait calls are fine).
  int32_t WaitSeveral(int32_t n, uint32_t timeoutMs);
  int32_t Count() const;  // for tests

 private:
  // Tries to take up to n; the number taken, or -1 when closed or reopened
  // since `generation` was read.
  int32_t TryTake(int32_t n, uint32_t generation);

  // State word: generation (bumped by Open and Close) in the top 31 bits,
  // open flag, and the count in the low 32 bits. Changed only by
  // compare-and-swap, so a release can never land in another opening.
  std::atomic<uint64_t> state_{0};
  // Bumped after every change of state_: what sleepers wait on.
  std::atomic<uint32_t> epoch_{0};
  std::atomic<int32_t> sleepers_{0};
  // The WaitSeveral sleeper: how many it still needs (0: none waiting), the
  // word it sleeps on, and when the latest release came.
  std::atomic<int32_t> batchNeed_{0};
  std::atomic<uint32_t> batchEpoch_{0};
  std::atomic<uint64_t> lastReleaseUs_{0};
  std::atomic<int32_t> maximum_{0};  // written by Open before the state says open
};

// A word that waiters watch for a change: Bump() wakes everyone waiting, and
// costs no system call when nobody waits.
class ChangeSignal {
 public:
  uint32_t Value() const { return value_.load(std::memory_order_seq_cst); }
  void Bump();
  // Returns once the value differs from seen, after a Bump, or after
  // timeoutUs (spurious returns are possible: callers check their condition).
  void WaitChange(uint32_t seen, uint64_t timeoutUs);

 private:
  std::atomic<uint32_t> value_{0};
  std::atomic<int32_t> sleepers_{0};
};

}  // namespace platform
