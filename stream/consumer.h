// The hand-over for client consumers (HTTP streams, open XNS files): register,
// take one pack at a time, unregister. Written once, used by both servers.
#pragma once

#include <atomic>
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

// Opens the hand-over for a new run of the data filter: fresh semaphores,
// and the pack left in SharedPack from before is not for anyone.
void OpenHandOver();
// Closes the semaphores and wakes every client waiting in TakePack.
void CloseHandOver();

// Puts a copy of the pack, cut to kSharedPackSize, into SharedPack as the
// newest one, with its clocks moved onto the output clock (RetimePack), so
// every consumer reads the same bytes. Returns the copy and its length in
// *stored, for the broadcast; null when there is no SharedPack. Only on the
// data thread, the one writer of SharedPack.
const uint8_t* StorePack(const uint8_t* pack, size_t length, size_t* stored);
// Releases PackReady by n (all or nothing) and wakes the clients waiting
// for a newer pack.
void AnnouncePack(int32_t n);

// Remembers the last pack a client took, so that it never takes it twice.
struct PackCursor {
  uint64_t lastSequence = 0;
};

// Waits for a pack newer than the cursor, at most timeoutMs in all, takes
// its announcement from PackReady when there is one, and copies the pack.
// So every client that waits gets every pack, and none gets a pack twice.
// stillWanted() is asked before each pass and after each wait; when it says
// no, the client takes an announcement if there is one, does not
// acknowledge it, and -1 is returned. Returns the bytes copied (at most
// room), or -1 on time-out or closed semaphores. The caller acknowledges a
// returned pack with AcknowledgePack().
int32_t TakePack(PackCursor& cursor, uint8_t* out, size_t room, uint32_t timeoutMs,
                 const std::function<bool()>& stillWanted);
void AcknowledgePack();

// Client consumers inside TakePack, waiting for a pack. IngestPack waits only
// for the acknowledgements of these: a client busy elsewhere (a send that a
// stalled player blocks, an XNS player between two reads) would otherwise
// cost every pack the full wait, and so slow the flow for every client.
extern std::atomic<int32_t> ClientsWaiting;

}  // namespace nimbus
