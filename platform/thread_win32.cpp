#include <windows.h>

#include <memory>

#include "platform/thread.h"

namespace platform {
namespace {

DWORD WINAPI RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

bool StartThread(Thread& thread, std::function<void()> body) {
  auto* held = new std::function<void()>(std::move(body));
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, RunBody, held, 0, &id);
  if (handle == nullptr) {
    delete held;
    thread.started = false;
    return false;
  }
  thread.handle = handle;
  thread.id = id;
  thread.started = true;
  return true;
}

void RaiseToHighestPriority(Thread& thread) {
  if (!thread.started) return;
  (void)SetThreadPriority(static_cast<HANDLE>(thread.handle), THREAD_PRIORITY_TIME_CRITICAL);
}

void Join(Thread& thread) {
  if (!thread.started) return;
  thread.started = false;
  HANDLE handle = static_cast<HANDLE>(thread.handle);
  thread.handle = nullptr;
  // A thread cannot wait for itself; it ends on its own.
  if (thread.id != GetCurrentThreadId()) WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

void Detach(Thread& thread) {
  if (!thread.started) return;
  thread.started = false;
  CloseHandle(static_cast<HANDLE>(thread.handle));
  thread.handle = nullptr;
}

void SleepMs(uint32_t ms) {
  Sleep(ms);
}

void YieldThread() {
  SwitchToThread();
}

}  // namespace platform
