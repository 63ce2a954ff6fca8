// Multicast sender and broadcast control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/rtp_session.h"

namespace nimbus {

void SetUpSender();
// Collects a unit into the datagram for the session selector (0 main, 1
// video). The datagram carries the clock of its first unit. A timestamp
// alone is a 90 kHz clock that is also the sending time (the transport
// stream's case).
void SendToGroup(const uint8_t* bytes, size_t count, const RtpClock& clock, bool flush,
                 uint32_t session);
void SendToGroup(const uint8_t* bytes, size_t count, uint64_t timestamp, bool flush,
                 uint32_t session);
void ToggleBroadcast();
// A channel change's end: what waits leaves now, and the next datagrams
// keep time from themselves, with no delay carried over.
void RestartPacing();
// Shutdown: sends what is waiting, closes both RTP sessions (a BYE from
// each that sent) and frees the buffers.
void CloseSender();

}  // namespace nimbus
