// Transport-stream remultiplexer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

void BuildCrcTable();
uint32_t SectionCrc(const uint8_t* tableId);
// CRC-32/MPEG-2 of n bytes, as PSI sections and the program stream map use.
uint32_t Crc32(const uint8_t* p, size_t n);
void RemuxToTs(const uint8_t* pack, size_t length, uint64_t scr);

}  // namespace nimbus
