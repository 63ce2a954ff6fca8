// The host's filter registry and its removal promise.
#include "host/core/filter_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dvbcore {
namespace {

// Callbacks are plain functions, so their state is file-wide.
FilterRegistry* Registry = nullptr;
// Each callback appends its own number, so the vector shows who ran and in which order. It has no
// lock; the tests that use it dispatch on their own thread.
std::vector<int> Order;
std::atomic<int> Inside{0};
std::atomic<int> CallsAfterRemoval{0};
std::atomic<bool> Removed{false};
uintptr_t SelfHandle = 0;
uintptr_t AddedHandle = 0;

uintptr_t DVBCALL RecordA(uintptr_t, uintptr_t, uintptr_t) {
  Order.push_back(1);
  return 0;
}
uintptr_t DVBCALL RecordB(uintptr_t, uintptr_t, uintptr_t) {
  Order.push_back(2);
  return 0;
}
uintptr_t DVBCALL RemovesItself(uintptr_t, uintptr_t, uintptr_t) {
  Order.push_back(3);
  Registry->Remove(SelfHandle);  // must not wait for itself
  return 0;
}
// The zero check lets only the first call add a filter. Without it every round would add one more
// RecordB.
uintptr_t DVBCALL AddsAnother(uintptr_t, uintptr_t, uintptr_t) {
  Order.push_back(4);
  if (AddedHandle == 0) AddedHandle = Registry->Add(7, RecordB);
  return 0;
}
// The first check catches a call that starts after Remove has returned, the second one that was
// still sleeping when it did. Inside is raised for the whole sleep, so the test can wait for a
// call in progress.
uintptr_t DVBCALL Slow(uintptr_t, uintptr_t, uintptr_t) {
  if (Removed) ++CallsAfterRemoval;
  ++Inside;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (Removed) ++CallsAfterRemoval;  // still running after Remove returned
  --Inside;
  return 0;
}

class FilterRegistryTest : public testing::Test {
 protected:
  // The file-wide state outlives a test while registry_ is new for each, so the pointer and all
  // counters are set again.
  void SetUp() override {
    Registry = &registry_;
    Order.clear();
    Inside = 0;
    CallsAfterRemoval = 0;
    Removed = false;
    SelfHandle = AddedHandle = 0;
  }
  FilterRegistry registry_;
};

TEST_F(FilterRegistryTest, CallsTheFiltersOfATypeInOrderWithFreshHandles) {
  const uintptr_t a = registry_.Add(7, RecordA);
  const uintptr_t other = registry_.Add(8, RecordA);
  const uintptr_t b = registry_.Add(7, RecordB);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, other);
  EXPECT_EQ(registry_.Add(7, nullptr), 0u);
  // The filter of type 8 is not called: two of the three registered filters run. The refused null
  // callback is not counted either.
  EXPECT_EQ(registry_.Dispatch(7, 0, 0, 0), 2u);
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_EQ(registry_.Count(), 3u);
  EXPECT_EQ(registry_.Count(7), 2u);

  EXPECT_TRUE(registry_.Remove(a));
  EXPECT_FALSE(registry_.Remove(a));  // twice
  EXPECT_FALSE(registry_.Remove(12345));
  const uintptr_t c = registry_.Add(7, RecordA);
  EXPECT_NE(c, a);  // handles are never reused
  Order.clear();
  registry_.Dispatch(7, 0, 0, 0);
  // The new filter goes to the end, behind b, and does not take the place a had.
  EXPECT_EQ(Order, (std::vector<int>{2, 1}));
}

TEST_F(FilterRegistryTest, ACallbackMayRemoveItselfAndAddOthers) {
  SelfHandle = registry_.Add(7, RemovesItself);
  registry_.Add(7, AddsAnother);
  // The filter that removes itself during the round still counts as called.
  EXPECT_EQ(registry_.Dispatch(7, 0, 0, 0), 2u);
  EXPECT_EQ(Order, (std::vector<int>{3, 4}));  // the new filter waits for the next round
  Order.clear();
  registry_.Dispatch(7, 0, 0, 0);
  EXPECT_EQ(Order, (std::vector<int>{4, 2}));  // the removed one is gone
  EXPECT_NE(AddedHandle, 0u);
}

TEST_F(FilterRegistryTest, RemoveWaitsForARunningCallbackOnAnotherThread) {
  // Each round is one try at a race, so it is repeated with a new filter.
  for (int round = 0; round < 20; ++round) {
    Removed = false;
    const uintptr_t handle = registry_.Add(7, Slow);
    std::atomic<bool> stop{false};
    std::thread data([&] {
      while (!stop) registry_.Dispatch(7, 0, 0, 0);
    });
    while (Inside == 0) std::this_thread::yield();  // the callback runs now
    EXPECT_TRUE(registry_.Remove(handle));
    // Set only after Remove has returned, so a call still running would count itself in
    // CallsAfterRemoval.
    Removed = true;
    EXPECT_EQ(Inside, 0) << "round " << round;
    // The dispatching thread gets 2 ms, the length of ten Slow calls, in which a call to the
    // removed filter would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    // The thread uses this round's stop by reference, so it must end before the round does.
    data.join();
    EXPECT_EQ(CallsAfterRemoval, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace dvbcore
