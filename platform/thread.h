// Threads: start, raise to the highest priority, sleep, yield, join, and
// keep on one CPU.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

namespace platform {

struct Thread {
  pthread_t id{};
  bool started = false;
};

// Starts body on a new thread; false when it cannot start.
bool StartThread(Thread& thread, std::function<void()> body);
// Raises the thread to the highest priority the process may give; a failure
// (no privileges) is ignored and the thread runs at normal priority.
void RaiseToHighestPriority(Thread& thread);
void Join(Thread& thread);
void Detach(Thread& thread);
void SleepMs(uint32_t ms);
void YieldThread();
// The CPU the calling thread runs on, or -1 when the system cannot tell.
int CurrentCpu();
// Keeps the calling thread on one CPU; a negative number or a failure (the
// CPU is not allowed to this process) is ignored.
void KeepOnCpu(int cpu);

}  // namespace platform
