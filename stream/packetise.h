// Elementary-stream packetiser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

void PacketiseEs(const uint8_t* pack, size_t length, uint64_t scr);

}  // namespace nimbus
