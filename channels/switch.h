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
// The close ends every pause and wait at once and refuses requests until
// the switching is opened again (once no connection thread is left).
void OpenChannelSwitching();
void CloseChannelSwitching();

}  // namespace nimbus
