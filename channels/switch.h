// Remote channel switching.
#pragma once

#include <cstdint>

namespace nimbus {

// Drives the host to the channel (nothing for id 0 or without a sub-plug-in).
// With rereadTable (the web route), the channel table is read again right
// after the switch, under the same lock that serialises switches. While a
// switch is under way the request replaces the pending one; the call returns
// once a switch that took the latest request has ended, so the caller then
// finds the channel that is being tuned.
void SwitchChannel(uint32_t channelId, bool rereadTable = false);
// The target waiting for the switch under way; 0 when none.
uint32_t PendingSwitch();
// Called by the close once the lifecycle gate is shut: ends every pause and
// wait at once. No request is taken until the next start opens the gate.
void CloseChannelSwitching();

}  // namespace nimbus
