// The hand-over for client consumers. Every change of ConsumerCount, with the
// filter start or stop it triggers, happens under ConsumerLock. IngestPack
// never takes ConsumerLock, so stopping the filter under it cannot deadlock
// with a running callback.
#include "stream/consumer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "stream/ingest.h"
#include "stream/output_clock.h"
#include "stream/stream_state.h"

namespace nimbus {
namespace {

// Counts a client in ClientsWaiting for as long as it is inside TakePack.
struct WaitingClient {
  WaitingClient() { ClientsWaiting.fetch_add(1, std::memory_order_relaxed); }
  ~WaitingClient() { ClientsWaiting.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

std::atomic<int32_t> ClientsWaiting{0};

bool RegisterConsumer(Relaxed<int32_t>& serverCount, int32_t limit) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  if (serverCount.Load() >= limit) return false;
  serverCount.Add(1);
  if (ConsumerCount.Add(1) == 1) StartDataFilter();
  return true;
}

void UnregisterConsumer(Relaxed<int32_t>& serverCount) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  serverCount.Add(-1);
  if (ConsumerCount.Add(-1) == 0) StopDataFilter();
}

void OpenHandOver() {
  PackReady.Open(0, kSemaphoreMax);
  PackTaken.Open(0, kSemaphoreMax);
  FirstPackSequence.Store(SharedPackSequence.Load());
}

void CloseHandOver() {
  PackReady.Close();
  PackTaken.Close();
  PackArrivals.Notify(INT_MAX);
}

const uint8_t* StorePack(const uint8_t* pack, size_t length, size_t* stored) {
  std::lock_guard<std::mutex> guard(PackLock);
  *stored = 0;
  if (SharedPack == nullptr) return nullptr;
  const size_t n = std::min(length, kSharedPackSize);
  std::memcpy(SharedPack, pack, n);
  PackBytesCopied.Add(n);
  RetimePack(SharedPack, n);
  SharedPackLength.Store(static_cast<uint32_t>(n));
  SharedPackSequence.Store(SharedPackSequence.Load() + 1);
  *stored = n;
  return SharedPack;
}

void AnnouncePack(int32_t n) {
  PackReady.Release(n);
  PackArrivals.Notify(INT_MAX);
}

int32_t TakePack(PackCursor& cursor, uint8_t* out, size_t room, uint32_t timeoutMs,
                 const std::function<bool()>& stillWanted) {
  const WaitingClient waiting;
  const uint64_t deadline = platform::MonotonicMicroseconds() + uint64_t{timeoutMs} * 1000u;
  for (;;) {
    const uint64_t now = platform::MonotonicMicroseconds();
    if (now >= deadline || !PackReady.IsOpen()) return -1;
    // A client on its way out (its last send failed, its server stopped)
    // takes an announcement if there is one and leaves without a pack.
    if (stillWanted && !stillWanted()) {
      (void)PackReady.Wait(0);
      return -1;
    }
    // Sleep until SharedPack holds a pack this client has not taken.
    const uint32_t seen = PackArrivals.Current();
    if (SharedPackSequence.Load() <= std::max(cursor.lastSequence, FirstPackSequence.Load())) {
      PackArrivals.WaitSince(seen, deadline - now);
      continue;
    }
    // Its announcement is taken when there is one, but not waited for: the
    // announcements of packs a client skipped stay in PackReady, and with
    // 15 client consumers a single one makes every later release fail (a
    // release is all or nothing up to 15), which would leave the clients
    // nothing to wait for.
    (void)PackReady.Wait(0);
    if (stillWanted && !stillWanted()) return -1;
    std::lock_guard<std::mutex> pack(PackLock);
    if (SharedPack == nullptr) return -1;
    // The sequence only grows, so the pack is still newer than the cursor.
    const size_t copied = std::min<size_t>(SharedPackLength.Load(), room);
    if (copied > 0) std::memcpy(out, SharedPack, copied);
    cursor.lastSequence = SharedPackSequence.Load();
    return static_cast<int32_t>(copied);
  }
}

void AcknowledgePack() {
  PackTaken.Release(1);
}

}  // namespace nimbus
