#include <windows.h>

#include <limits>

#include "platform/semaphore.h"

namespace platform {
namespace {

// Added to an opening's user count when it is no longer current: the last
// call to leave it then closes its handles.
constexpr int32_t kRetired = 1 << 30;

void CloseHandles(void* semaphore, void* closed) {
  CloseHandle(static_cast<HANDLE>(semaphore));
  CloseHandle(static_cast<HANDLE>(closed));
}

}  // namespace

Semaphore::Opening* Semaphore::Enter() {
  for (;;) {
    Opening* o = current_.load();
    if (o == nullptr) return nullptr;
    o->users.fetch_add(1);
    // Still current: its handles stay open until this call leaves.
    if (current_.load() == o) return o;
    Leave(o);
  }
}

void Semaphore::Leave(Opening* opening) {
  if (opening->users.fetch_sub(1) - 1 == kRetired)
    CloseHandles(opening->semaphore, opening->closed);
}

void Semaphore::Open(int32_t initial, int32_t maximum) {
  const int32_t top = maximum < 0 ? 0 : maximum;
  const int32_t count = initial < 0 ? 0 : (initial > top ? top : initial);
  // Openings are never freed: a late caller may still read one.
  auto* o = new Opening;
  // The system wants a maximum of at least 1; Release keeps to the real one.
  o->semaphore = CreateSemaphoreA(nullptr, count, top > 0 ? top : 1, nullptr);
  o->closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  o->count = count;
  maximum_.store(top);
  Opening* old = current_.exchange(o);
  if (old != nullptr) {
    // A reopening is a new object for anyone still waiting on the old one.
    SetEvent(static_cast<HANDLE>(old->closed));
    if (old->users.fetch_add(kRetired) == 0) CloseHandles(old->semaphore, old->closed);
  }
}

void Semaphore::Close() {
  Opening* old = current_.exchange(nullptr);
  if (old == nullptr) return;
  SetEvent(static_cast<HANDLE>(old->closed));
  if (old->users.fetch_add(kRetired) == 0) CloseHandles(old->semaphore, old->closed);
}

bool Semaphore::IsOpen() const {
  return current_.load() != nullptr;
}

bool Semaphore::Release(int32_t n) {
  if (n <= 0 || n > maximum_.load()) return false;
  Opening* o = Enter();
  if (o == nullptr) return false;
  // All or nothing: the system refuses a release past the maximum.
  LONG previous = 0;
  const bool ok = ReleaseSemaphore(static_cast<HANDLE>(o->semaphore), n, &previous) != 0;
  if (ok) o->count.fetch_add(n);
  Leave(o);
  return ok;
}

bool Semaphore::Wait(uint32_t timeoutMs) {
  Opening* o = Enter();
  if (o == nullptr) return false;
  // The close event comes first: with both signalled, the close wins.
  HANDLE handles[2] = {static_cast<HANDLE>(o->closed), static_cast<HANDLE>(o->semaphore)};
  const DWORD limit = timeoutMs == std::numeric_limits<uint32_t>::max() ? INFINITE : timeoutMs;
  const bool took = WaitForMultipleObjects(2, handles, FALSE, limit) == WAIT_OBJECT_0 + 1;
  if (took) o->count.fetch_sub(1);
  Leave(o);
  return took;
}

int32_t Semaphore::WaitMany(int32_t n, uint32_t stepTimeoutMs) {
  int32_t taken = 0;
  // Each one taken starts a new step.
  while (taken < n && Wait(stepTimeoutMs)) ++taken;
  return taken;
}

int32_t Semaphore::Count() const {
  Opening* o = current_.load();
  return o != nullptr ? o->count.load() : 0;
}

}  // namespace platform
