#include "platform/thread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <memory>

namespace platform {
namespace {

struct Start {
  char name[kThreadNameChars + 1];
  std::function<void()> body;
};

void* RunBody(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Named by the thread itself, so the name is there before its first step.
  (void)pthread_setname_np(pthread_self(), start->name);
  start->body();
  return nullptr;
}

}  // namespace

bool StartThread(Thread& thread, const char* name, std::function<void()> body) {
  auto* held = new Start{{}, std::move(body)};
  std::snprintf(held->name, sizeof held->name, "%s", name != nullptr ? name : "");
  if (pthread_create(&thread.id, nullptr, RunBody, held) != 0) {
    delete held;
    thread.started = false;
    return false;
  }
  thread.started = true;
  return true;
}

void RaiseToHighestPriority(Thread& thread) {
  if (!thread.started) return;
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_RR);
  // Needs privileges; without them the thread keeps its normal priority.
  (void)pthread_setschedparam(thread.id, SCHED_RR, &param);
}

void Join(Thread& thread) {
  if (!thread.started) return;
  thread.started = false;
  if (pthread_equal(thread.id, pthread_self())) {
    // A thread cannot wait for itself; let it end on its own.
    pthread_detach(thread.id);
    return;
  }
  pthread_join(thread.id, nullptr);
}

void Detach(Thread& thread) {
  if (!thread.started) return;
  thread.started = false;
  pthread_detach(thread.id);
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void YieldThread() {
  sched_yield();
}

}  // namespace platform
