// Threads: start with a name, raise to the highest priority, sleep, yield,
// join.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

struct Thread {
  pthread_t id{};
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
