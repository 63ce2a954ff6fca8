// Transport-stream remultiplexer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

// Declares the CRC helpers and the entry point that takes one pack.
void BuildCrcTable();
uint32_t SectionCrc(const uint8_t* tableId);
void RemuxToTs(const uint8_t* pack, size_t length, uint64_t scr);

}  // namespace nimbus
