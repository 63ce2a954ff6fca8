// Threads: start with a name, raise to the highest priority, sleep, yield,
// join.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

struct Thread {
#ifdef _WIN32
  void* handle = nullptr;  // HANDLE
  unsigned long id = 0;    // DWORD
#else
  pthread_t id{};
#endif
  bool started = false;
};

// The longest thread name the system keeps; longer names are cut.
constexpr size_t kThreadNameChars = 15;

// Starts body on a new thread named name (so that top -H, gdb and perf tell
// the threads apart); false when it cannot start.
bool StartThread(Thread& thread, const char* name, std::function<void()> body);
// Raises the thread to the highest priority the process may give; a failure
// (no privileges) is ignored and the thread runs at normal priority.
void RaiseToHighestPriority(Thread& thread);
void Join(Thread& thread);
void Detach(Thread& thread);
void SleepMs(uint32_t ms);
void YieldThread();

}  // namespace platform
