/*
 * Runs a callable on a new Win32 thread and tracks it by the handle kept in Thread. StartThread
 * passes a heap-allocated Start to RunBody, which names the thread, runs the body and frees the
 * Start. Join or Detach then gives up the handle; the started flag makes a second call do nothing.
 */
#include <windows.h>

#include <memory>
#include <string>

#include "platform/thread.h"

namespace platform {
namespace {

struct Start {
  std::wstring name;
  std::function<void()> body;
};

// SetThreadDescription came with Windows 10; older systems go without names.
void NameThisThread(const std::wstring& name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time, once per process, so the module still loads where the function is
  // absent.
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
  if (describe != nullptr) (void)describe(GetCurrentThread(), name.c_str());
}

DWORD WINAPI RunBody(void* arg) {
  // Owns the Start from here on; StartThread deletes it only when no thread was created.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Named by the thread itself, so the name is there before its first step.
  NameThisThread(start->name);
  start->body();
  return 0;
}

}  // namespace

bool StartThread(Thread& thread, const char* name, std::function<void()> body) {
  auto* held = new Start;
  // Each byte becomes one wide character, without UTF-8 decoding; a 20-byte name keeps its first
  // 15.
  for (const char* c = name ? name : ""; *c && held->name.size() < kThreadNameChars; ++c)
    held->name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  held->body = std::move(body);
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, RunBody, held, 0, &id);
  if (handle == nullptr) {
    delete held;
    thread.started = false;
    return false;
  }
  // The body may already be running, so it must not count on these fields being set.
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
  // Closing the handle does not stop the thread; it runs on, and can no longer be joined.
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
