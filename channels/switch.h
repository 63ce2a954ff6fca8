// Remote channel switching.
#pragma once

#include <cstdint>

namespace nimbus {

// Drives the host to the channel (nothing for id 0 or without a sub-plug-in).
// With rereadTable (the web route), the channel table is read again right
// after the switch, under the same lock that serialises switches.
void SwitchChannel(uint32_t channelId, bool rereadTable = false);

}  // namespace nimbus
