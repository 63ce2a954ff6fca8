// The hand-over for client consumers (HTTP streams, open XNS files): register,
// take one pack at a time, unregister. Written once, used by both servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "plugin/state.h"

namespace nimbus {

// Adds one to ConsumerCount and to serverCount unless serverCount has reached
// limit; starts the data filter for the first consumer. One indivisible step.
// False (and nothing changed) when the limit is reached.
bool RegisterConsumer(Relaxed<int32_t>& serverCount, int32_t limit);
// The reverse; stops the data filter after the last consumer.
void UnregisterConsumer(Relaxed<int32_t>& serverCount);

// Remembers the last pack a client took, so that it never takes it twice.
struct PackCursor {
  uint64_t lastSequence = 0;
  // When it took that pack: for as long as the host waits for the other
  // clients to take it, their announcements are left to them.
  uint64_t takenAtUs = 0;
};

// Waits for a pack newer than the cursor, at most timeoutMs in all. An
// announcement that finds no newer pack was meant for another client: while
// the host waits for acknowledgements of that pack, such announcements are
// left alone (or given back), so every client gets every pack; later they
// are acknowledged and waited past (a surplus, left by a client that went
// away).
// After each successful wait stillWanted() is asked first; when it says no,
// the announcement is left unacknowledged and -1 is returned. Returns the
// bytes copied (at most room), or -1 on time-out or closed semaphores. The
// caller acknowledges a returned pack with AcknowledgePack().
int32_t TakePack(PackCursor& cursor, uint8_t* out, size_t room, uint32_t timeoutMs,
                 const std::function<bool()>& stillWanted);
void AcknowledgePack();

}  // namespace nimbus
