// Client consumers (HTTP streams, open XNS files) register before they read
// the ring of packs (stream/pack_ring.h) and unregister after. Written
// once, used by both servers.
#pragma once

#include <cstdint>

#include "plugin/state.h"

namespace nimbus {

// Adds one to ConsumerCount and to serverCount unless serverCount has reached
// limit; starts the data filter for the first consumer. One indivisible step.
// False (and nothing changed) when the limit is reached.
bool RegisterConsumer(Relaxed<int32_t>& serverCount, int32_t limit);
// The reverse; stops the data filter after the last consumer.
void UnregisterConsumer(Relaxed<int32_t>& serverCount);

}  // namespace nimbus
