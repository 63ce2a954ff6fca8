// The hand-over for client consumers. Every change of ConsumerCount, with the
// filter start or stop it triggers, happens under ConsumerLock. IngestPack
// never takes ConsumerLock, so stopping the filter under it cannot deadlock
// with a running callback.
#include "stream/consumer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "stream/ingest.h"

namespace nimbus {
namespace {

// The host's data thread waits 20 ms for each acknowledgement.
constexpr uint64_t kGiveBackUs = 20000;
// Long enough for the woken client to take what was given back, short
// against the time between two packs.
constexpr std::chrono::microseconds kStepAside{100};

}  // namespace

bool RegisterConsumer(Relaxed<int32_t>& serverCount, int32_t limit) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  if (serverCount >= limit) return false;
  serverCount.Add(1);
  if (ConsumerCount.Add(1) == 1) StartDataFilter();
  return true;
}

void UnregisterConsumer(Relaxed<int32_t>& serverCount) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  serverCount.Add(-1);
  if (ConsumerCount.Add(-1) == 0) StopDataFilter();
}

int32_t TakePack(PackCursor& cursor, uint8_t* out, size_t room, uint32_t timeoutMs,
                 const std::function<bool()>& stillWanted) {
  const uint64_t deadline = platform::MonotonicMicroseconds() + uint64_t{timeoutMs} * 1000u;
  for (;;) {
    const uint64_t now = platform::MonotonicMicroseconds();
    if (now >= deadline) return -1;
    // Announcements that wait while this client holds the newest pack are
    // the other clients' for that pack: taking one would make its client
    // miss the pack. Step aside until they are taken or the host stops
    // waiting for them.
    const bool othersPending = cursor.lastSequence != 0 &&
                               SharedPackSequence == cursor.lastSequence &&
                               now - cursor.takenAtUs < kGiveBackUs;
    if (othersPending && PackReady.Count() > 0) {
      std::this_thread::sleep_for(kStepAside);
      continue;
    }
    // Round up, so that a wait never ends before the deadline.
    const uint32_t leftMs = static_cast<uint32_t>((deadline - now + 999u) / 1000u);
    if (!PackReady.Wait(leftMs)) return -1;
    if (stillWanted && !stillWanted()) return -1;
    size_t copied = 0;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> pack(PackLock);
      const uint64_t sequence = SharedPackSequence;
      if (sequence != cursor.lastSequence && SharedPack != nullptr) {
        copied = std::min<size_t>(SharedPackLength, room);
        if (copied > 0) std::memcpy(out, SharedPack, copied);
        cursor.lastSequence = sequence;
        cursor.takenAtUs = platform::MonotonicMicroseconds();
        fresh = true;
      }
    }
    if (fresh) return static_cast<int32_t>(copied);
    // An announcement of a pack this client sent already, taken in the
    // moment between the check above and the wait: give it back to its
    // client while the host still waits; after that it is a surplus (a
    // client left), acknowledged so that it does not circulate.
    if (platform::MonotonicMicroseconds() - cursor.takenAtUs < kGiveBackUs) {
      PackReady.Release(1);
      std::this_thread::sleep_for(kStepAside);
    } else {
      PackTaken.Release(1);
    }
  }
}

void AcknowledgePack() { PackTaken.Release(1); }

}  // namespace nimbus
