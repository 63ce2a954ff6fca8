// Multicast sender and broadcast control.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

void SetUpSender();
void SendToGroup(const uint8_t* bytes, size_t count, uint64_t increment, bool flush,
                 uint32_t session);
void ToggleBroadcast();
// Shutdown: closes both RTP sessions (their sockets) and frees the buffers.
void CloseSender();

}  // namespace nimbus
