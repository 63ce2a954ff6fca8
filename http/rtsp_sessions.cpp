#include "http/rtsp_sessions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/rtsp_sessions_test_hook.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "plugin/state.h"
#include "stream/sender.h"

namespace nimbus {
namespace {

// Room for this many playing sessions; a PLAY of a new one beyond it takes
// the place (and the play) of the one heard from least recently, so no
// client input grows the table.
constexpr size_t kMaxSessions = 64;
constexpr uint64_t kDefaultTimeoutUs = uint64_t{kRtspSessionTimeoutS} * 1000000;

struct Session {
  uint32_t id;
  uint64_t lastHeardUs;
};

// Guards the table, RtspPlayCount's changes and the toggles they cause.
// Taken before ConsumerLock (which ToggleBroadcast takes). The expiry thread
// that waits on them is joined at the server's close, before any static
// object of the module is destroyed.
std::mutex SessionLock;
std::condition_variable SessionsChanged;
Session Sessions[kMaxSessions];
size_t SessionCount = 0;
std::atomic<uint64_t> TimeoutUs{kDefaultTimeoutUs};

// The expiry thread runs while any session plays.
platform::Thread Reaper;
bool ReaperRunning = false;
bool ReaperStop = false;

uint64_t Now() {
  return platform::MonotonicMicroseconds();
}

Session* Find(uint32_t id) {
  for (size_t i = 0; i < SessionCount; ++i)
    if (Sessions[i].id == id) return &Sessions[i];
  return nullptr;
}

size_t Stalest() {
  size_t stalest = 0;
  for (size_t i = 1; i < SessionCount; ++i)
    if (Sessions[i].lastHeardUs < Sessions[stalest].lastHeardUs) stalest = i;
  return stalest;
}

// Removes session i and its play; the last play stops the broadcast.
void EndPlay(size_t i) {
  Sessions[i] = Sessions[--SessionCount];
  if (RtspPlayCount.Load() > 0 && RtspPlayCount.Add(-1) == 0 && BroadcastActive.Load() != 0)
    ToggleBroadcast();
}

// Runs while sessions play, so an idle plug-in has no thread for it.
void ExpireSessions() {
  std::unique_lock<std::mutex> lock(SessionLock);
  while (!ReaperStop && SessionCount > 0) {
    const uint64_t now = Now();
    const uint64_t timeout = TimeoutUs;
    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < SessionCount;) {
      const uint64_t due = Sessions[i].lastHeardUs + timeout;
      if (due <= now) {
        EndPlay(i);
        continue;
      }
      if (due < next) next = due;
      ++i;
    }
    if (SessionCount > 0) SessionsChanged.wait_for(lock, std::chrono::microseconds(next - now));
  }
  ReaperRunning = false;
}

// Under SessionLock. A thread that has ended by itself is joined first; none
// starts while the plug-in closes.
void StartReaper() {
  if (ReaperRunning || ReaperStop) return;
  platform::Join(Reaper);
  ReaperRunning = platform::StartThread(Reaper, "rtsp-expiry", ExpireSessions);
}

}  // namespace

void TouchRtspSession(uint32_t session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  if (Session* known = Find(session)) known->lastHeardUs = Now();
}

void PlayRtspSession(uint32_t session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // No play, and no expiry thread, once the close has begun.
  if (!PluginRunning()) return;
  if (Session* known = Find(session)) {
    known->lastHeardUs = Now();
    return;
  }
  if (SessionCount == kMaxSessions) {
    Sessions[Stalest()] = {session, Now()};
    return;
  }
  Sessions[SessionCount++] = {session, Now()};
  if (RtspPlayCount.Add(1) == 1 && BroadcastActive.Load() == 0) ToggleBroadcast();
  StartReaper();
}

void TeardownRtspSession(uint32_t session, bool sessionGiven) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // The expiry thread ends once no session is left.
  SessionsChanged.notify_all();
  if (SessionCount == 0) return;
  if (!sessionGiven) {
    EndPlay(Stalest());
    return;
  }
  for (size_t i = 0; i < SessionCount; ++i) {
    if (Sessions[i].id == session) {
      EndPlay(i);
      return;
    }
  }
}

void CloseRtspSessions() {
  {
    std::lock_guard<std::mutex> guard(SessionLock);
    ReaperStop = true;
    SessionsChanged.notify_all();
  }
  // Only this joins while ReaperStop is set.
  platform::Join(Reaper);
  std::lock_guard<std::mutex> guard(SessionLock);
  ReaperStop = false;
  ReaperRunning = false;
}

bool RtspExpiryThreadRunningForTest() {
  std::lock_guard<std::mutex> guard(SessionLock);
  return ReaperRunning;
}

void SetRtspSessionTimeoutForTest(uint64_t microseconds) {
  std::lock_guard<std::mutex> guard(SessionLock);
  TimeoutUs = microseconds != 0 ? microseconds : kDefaultTimeoutUs;
  SessionsChanged.notify_all();
}

void ForgetRtspSessionsForTest() {
  {
    std::lock_guard<std::mutex> guard(SessionLock);
    SessionCount = 0;
    RtspPlayCount.Store(0);
  }
  // The expiry thread is stopped and joined, so no test leaves it behind.
  CloseRtspSessions();
}

int RtspSessionCountForTest() {
  std::lock_guard<std::mutex> guard(SessionLock);
  return static_cast<int>(SessionCount);
}

}  // namespace nimbus
