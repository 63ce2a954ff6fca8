#include "platform/semaphore.h"

#include <chrono>
#include <limits>

namespace platform {

void Semaphore::Open(int32_t initial, int32_t maximum) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A reopening is a new object for anyone still waiting on the old one.
  ++generation_;
  open_ = true;
  maximum_ = maximum < 0 ? 0 : maximum;
  count_ = initial < 0 ? 0 : (initial > maximum_ ? maximum_ : initial);
  changed_.notify_all();
}

void Semaphore::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!open_) return;
  open_ = false;
  ++generation_;
  count_ = 0;
  changed_.notify_all();
}

bool Semaphore::IsOpen() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_;
}

bool Semaphore::Release(int32_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!open_ || n <= 0) return false;
  // All or nothing: written so that count_ + n cannot overflow.
  if (n > maximum_ - count_) return false;
  count_ += n;
  if (n == 1)
    changed_.notify_one();
  else
    changed_.notify_all();
  return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!open_) return false;
  const uint64_t mine = generation_;
  auto ready = [&] { return generation_ != mine || count_ > 0; };
  if (timeoutMs == std::numeric_limits<uint32_t>::max()) {
    changed_.wait(guard, ready);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!changed_.wait_until(guard, deadline, ready)) return false;
  }
  if (generation_ != mine) return false;  // closed (or reopened) while waiting
  --count_;
  return true;
}

int32_t Semaphore::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

}  // namespace platform
