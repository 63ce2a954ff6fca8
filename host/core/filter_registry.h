// Registered filter callbacks by handle, with the removal promise that the
// host gives its plug-ins: once Remove returns, the callback is not running
// and is never called again. A callback may add or remove filters, itself
// included, without deadlock: a removal from inside the callback being
// removed does not wait for itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/call.h"

namespace dvbcore {

class FilterRegistry {
 public:
  using Callback = uintptr_t(DVBCALL*)(uintptr_t, uintptr_t, uintptr_t);

  // Returns a handle that is never 0 and never reused; 0 for a null callback.
  uintptr_t Add(uint32_t type, Callback callback);
  // False for an unknown or already removed handle.
  bool Remove(uintptr_t handle);
  // Calls every filter of the type with the three words, in the order they
  // were added; returns how many were called.
  size_t Dispatch(uint32_t type, uintptr_t first, uintptr_t second, uintptr_t third);
  size_t Count() const;
  size_t Count(uint32_t type) const;
  // Whether the calling thread is inside a callback of any registry.
  static bool InsideCallback();

 private:
  struct Entry {
    uintptr_t handle = 0;
    uint32_t type = 0;
    Callback callback = nullptr;
    bool removed = false;
    int running = 0;  // threads inside the callback now
  };

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // Snapshots for Dispatch to reuse, one per dispatch running now, so that a
  // pack costs no allocation. (Not thread_local: a thread-local object with a
  // destructor is not torn down safely by every system's runtime.)
  std::vector<std::unique_ptr<std::vector<std::shared_ptr<Entry>>>> spare_;
  uintptr_t nextHandle_ = 1;
};

}  // namespace dvbcore
