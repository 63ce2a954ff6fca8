// Remote channel switching.
#pragma once

#include <cstdint>

namespace nimbus {

void SwitchChannel(uint32_t channelId);

}  // namespace nimbus
