#include "http/rtsp_sessions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "http/rtsp_sessions_test_hook.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "plugin/state.h"
#include "stream/sender.h"

namespace nimbus {
namespace {

// Room for this many playing sessions; a PLAY of a new one beyond it is
// refused, so no client input grows the table or pushes a session out.
constexpr size_t kMaxSessions = 64;
// The ids given most recently and not yet playing, in a ring: a client may
// SETUP on one connection and PLAY on the next. A flood of new ids only
// pushes out ids that hold nothing.
constexpr size_t kMaxGiven = 256;
constexpr uint64_t kDefaultTimeoutUs = uint64_t{kRtspSessionTimeoutS} * 1000000;

struct Session {
  uint32_t id;
  uint32_t peer;
  uint64_t lastHeardUs;
};

struct Given {
  uint32_t id = 0;  // 0: free
  uint32_t peer = 0;
};

// Guards the table, RtspPlayCount's changes and the toggles they cause.
// Taken before ConsumerLock (which ToggleBroadcast takes). The expiry thread
// that waits on them is joined at the server's close, before any static
// object of the module is destroyed.
std::mutex SessionLock;
std::condition_variable SessionsChanged;
Session Sessions[kMaxSessions];
size_t SessionCount = 0;
Given GivenIds[kMaxGiven];
size_t GivenNext = 0;
std::atomic<uint64_t> TimeoutUs{kDefaultTimeoutUs};

// The expiry thread runs while any session plays.
platform::Thread Reaper;
bool ReaperRunning = false;
bool ReaperStop = false;

uint64_t Now() {
  return platform::MonotonicMicroseconds();
}

// The playing session of this id if it is the peer's.
Session* Find(uint32_t id, uint32_t peer) {
  for (size_t i = 0; i < SessionCount; ++i)
    if (Sessions[i].id == id) return Sessions[i].peer == peer ? &Sessions[i] : nullptr;
  return nullptr;
}

bool Plays(uint32_t id) {
  for (size_t i = 0; i < SessionCount; ++i)
    if (Sessions[i].id == id) return true;
  return false;
}

Given* FindGiven(uint32_t id) {
  for (Given& g : GivenIds)
    if (g.id == id) return &g;
  return nullptr;
}

bool InUse(uint32_t id) {
  return Plays(id) || FindGiven(id) != nullptr;
}

void Give(uint32_t id, uint32_t peer) {
  GivenIds[GivenNext] = {id, peer};
  GivenNext = (GivenNext + 1) % kMaxGiven;
}

uint32_t RandomId() {
  static std::random_device source;
  return static_cast<uint32_t>(source());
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

uint32_t NewRtspSession(uint32_t peer) {
  std::lock_guard<std::mutex> guard(SessionLock);
  uint32_t id;
  do id = RandomId();
  while (id == 0 || InUse(id));
  Give(id, peer);
  return id;
}

bool TouchRtspSession(uint32_t session, uint32_t peer) {
  std::lock_guard<std::mutex> guard(SessionLock);
  if (Session* known = Find(session, peer)) {
    known->lastHeardUs = Now();
    return true;
  }
  const Given* given = FindGiven(session);
  return given != nullptr && given->peer == peer;
}

bool RtspSessionPlays(uint32_t session) {
  std::lock_guard<std::mutex> guard(SessionLock);
  return Plays(session);
}

bool PlayRtspSession(uint32_t session, uint32_t peer) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // No play, and no expiry thread, once the close has begun.
  if (!PluginRunning()) return false;
  if (Session* known = Find(session, peer)) {
    known->lastHeardUs = Now();
    return true;
  }
  // Another peer's session is not this one's to play.
  if (SessionCount == kMaxSessions || Plays(session)) return false;
  // It plays now: its place among the given ids is free again.
  if (Given* given = FindGiven(session)) *given = Given{};
  Sessions[SessionCount++] = {session, peer, Now()};
  if (RtspPlayCount.Add(1) == 1 && BroadcastActive.Load() == 0) ToggleBroadcast();
  StartReaper();
  return true;
}

void TeardownRtspSession(uint32_t session, uint32_t peer) {
  std::lock_guard<std::mutex> guard(SessionLock);
  // The expiry thread ends once no session is left.
  SessionsChanged.notify_all();
  Given* given = FindGiven(session);
  if (given != nullptr && given->peer == peer) *given = Given{};
  for (size_t i = 0; i < SessionCount; ++i) {
    if (Sessions[i].id == session && Sessions[i].peer == peer) {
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
    for (Given& g : GivenIds) g = Given{};
    RtspPlayCount.Store(0);
  }
  // The expiry thread is stopped and joined, so no test leaves it behind.
  CloseRtspSessions();
}

void GiveRtspSessionForTest(uint32_t session, uint32_t peer) {
  std::lock_guard<std::mutex> guard(SessionLock);
  Give(session, peer);
}

int RtspSessionCountForTest() {
  std::lock_guard<std::mutex> guard(SessionLock);
  return static_cast<int>(SessionCount);
}

}  // namespace nimbus
