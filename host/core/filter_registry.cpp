#include "host/core/filter_registry.h"

#include <algorithm>

namespace dvbcore {

namespace {
// The filters this thread is inside now (innermost last), so that a removal
// from inside a callback waits only for the other threads. Plain data, with
// nothing to tear down when the thread ends; callbacks nest only a few deep,
// and a filter past the room is not recorded.
constexpr size_t kNestingRoom = 64;
thread_local const void* tlsRunning[kNestingRoom];
thread_local size_t tlsDepth = 0;

int RunningOnThisThread(const void* entry) {
  const size_t recorded = tlsDepth < kNestingRoom ? tlsDepth : kNestingRoom;
  return static_cast<int>(std::count(tlsRunning, tlsRunning + recorded, entry));
}
}  // namespace

uintptr_t FilterRegistry::Add(uint32_t type, Callback callback) {
  if (callback == nullptr) return 0;
  auto entry = std::make_shared<Entry>();
  entry->type = type;
  entry->callback = callback;
  std::lock_guard<std::mutex> lock(mutex_);
  entry->handle = nextHandle_++;
  entries_.push_back(entry);
  return entry->handle;
}

bool FilterRegistry::Remove(uintptr_t handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [handle](const auto& e) { return e->handle == handle; });
  if (it == entries_.end()) return false;
  std::shared_ptr<Entry> entry = *it;
  entries_.erase(it);
  entry->removed = true;
  const int own = RunningOnThisThread(entry.get());
  idle_.wait(lock, [&] { return entry->running <= own; });
  return true;
}

size_t FilterRegistry::Dispatch(uint32_t type, uintptr_t first, uintptr_t second, uintptr_t third) {
  // A snapshot, so that callbacks may add and remove filters while we walk.
  std::unique_ptr<std::vector<std::shared_ptr<Entry>>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) {
      held = std::make_unique<std::vector<std::shared_ptr<Entry>>>();
    } else {
      held = std::move(spare_.back());
      spare_.pop_back();
    }
    for (const auto& e : entries_)
      if (e->type == type) held->push_back(e);
  }
  std::vector<std::shared_ptr<Entry>>& snapshot = *held;
  const size_t end = snapshot.size();
  size_t called = 0;
  for (size_t i = 0; i < end; ++i) {
    Entry* entry = snapshot[i].get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (entry->removed) continue;
      ++entry->running;
    }
    if (tlsDepth < kNestingRoom) tlsRunning[tlsDepth] = entry;
    ++tlsDepth;
    entry->callback(first, second, third);
    --tlsDepth;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --entry->running;
      if (entry->removed) idle_.notify_all();
    }
    ++called;
  }
  snapshot.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  spare_.push_back(std::move(held));
  return called;
}

bool FilterRegistry::InsideCallback() {
  return tlsDepth > 0;
}

size_t FilterRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t FilterRegistry::Count(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [type](const auto& e) { return e->type == type; }));
}

}  // namespace dvbcore
