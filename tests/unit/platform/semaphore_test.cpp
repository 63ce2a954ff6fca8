#include "platform/semaphore.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for cond with a deadline; true when it came true in time.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while the thread is asleep in the kernel (blocked in a wait).
bool IsBlocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

TEST(SemaphoreTest, ReleaseIsAllOrNothingAboveTheMaximum) {
  struct Case {
    int32_t initial, maximum, release;
    bool accepted;
    int32_t countAfter;
  } cases[] = {
      {0, 15, 15, true, 15},                          // up to the maximum exactly
      {0, 15, 16, false, 0},                          // one past: nothing is added
      {10, 15, 5, true, 15}, {10, 15, 6, false, 10},  // not even the five that would fit
      {3, 15, 0, false, 3},                           // nothing to release
      {3, 15, -2, false, 3}, {15, 15, 1, false, 15}, {0, 0x7FFFFFFF, 0x7FFFFFFF, true, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    platform::Semaphore s;
    s.Open(c.initial, c.maximum);
    EXPECT_EQ(s.Release(c.release), c.accepted) << c.initial << "+" << c.release;
    EXPECT_EQ(s.Count(), c.countAfter) << c.initial << "+" << c.release;
  }
  platform::Semaphore big;
  big.Open(0x7FFFFFFF, 0x7FFFFFFF);
  EXPECT_FALSE(big.Release(1));  // no overflow past the largest count
}

TEST(SemaphoreTest, WaitTakesOneAndTimesOutWhenEmpty) {
  platform::Semaphore s;
  s.Open(2, 15);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_EQ(s.Count(), 0);
  auto start = Clock::now();
  EXPECT_FALSE(s.Wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_FALSE(s.Wait(0));
}

TEST(SemaphoreTest, ReleaseWakesAWaiter) {
  platform::Semaphore s;
  s.Open(0, 15);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s.Wait(10000) ? 1 : 0; });
  s.Release(1);
  ASSERT_TRUE(WaitFor([&] { return result != -1; }));
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s.Count(), 0);
}

TEST(SemaphoreTest, CloseWakesEveryWaiterWithAFailure) {
  platform::Semaphore s;
  s.Open(0, 15);
  constexpr int kWaiters = 6;
  std::atomic<int> started{0}, failed{0}, succeeded{0};
  std::atomic<pid_t> tids[kWaiters];
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      ++started;
      if (s.Wait(60000))
        ++succeeded;
      else
        ++failed;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started == kWaiters; }));
  // Every waiter is asleep inside Wait before the close.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& tid : tids)
      if (!IsBlocked(tid)) return false;
    return true;
  }));
  auto closedAt = Clock::now();
  s.Close();
  ASSERT_TRUE(WaitFor([&] { return failed + succeeded == kWaiters; }))
      << "a waiter stayed blocked after the close";
  EXPECT_LT(Clock::now() - closedAt, std::chrono::seconds(5));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed, kWaiters);
  EXPECT_EQ(succeeded, 0);
}

// Times the thread went to sleep, from the kernel's count.
long SleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST(SemaphoreTest, WaitManyWakesOnceWithTheLastRelease) {
  platform::Semaphore s;
  s.Open(0, 15);
  std::atomic<pid_t> tid{0};
  std::atomic<int32_t> taken{-1};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    taken = s.WaitMany(4, 10000);
  });
  ASSERT_TRUE(WaitFor([&] { return tid != 0 && IsBlocked(tid); }));
  const long sleeps = SleepsOf(tid);
  for (int i = 0; i < 3; ++i) {
    s.Release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken, -1);
  }
  // Three releases short of four left the waiter asleep, unwoken.
  EXPECT_TRUE(IsBlocked(tid));
  EXPECT_EQ(SleepsOf(tid), sleeps);
  s.Release(1);
  ASSERT_TRUE(WaitFor([&] { return taken != -1; }));
  waiter.join();
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(s.Count(), 0);
}

TEST(SemaphoreTest, WaitManyStopsAtAStepWithoutARelease) {
  platform::Semaphore s;
  s.Open(2, 15);
  // Two are there, the third never comes: one step of waiting, then two.
  auto start = Clock::now();
  EXPECT_EQ(s.WaitMany(3, 50), 2);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(s.Count(), 0);
  // Releases that keep coming within a step keep it waiting past one step.
  std::thread releaser([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      s.Release(1);
    }
  });
  EXPECT_EQ(s.WaitMany(5, 1000), 5);
  releaser.join();
  // A close ends it with what it has taken.
  s.Release(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.Close();
  });
  start = Clock::now();
  EXPECT_EQ(s.WaitMany(3, 60000), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  closer.join();
  EXPECT_EQ(s.WaitMany(1, 1000), 0);  // closed: nothing, at once
}

TEST(SemaphoreTest, ClosedSemaphoreRefusesEverything) {
  platform::Semaphore s;
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.Wait(1000));  // never opened: fails at once
  s.Open(5, 15);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  auto start = Clock::now();
  EXPECT_FALSE(s.Wait(2000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(s.Release(1));
  s.Close();  // closing twice is harmless
  // A reopening starts from its own counts.
  s.Open(1, 15);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Count(), 1);
  EXPECT_TRUE(s.Wait(0));
}

}  // namespace
