// The start of an HTTP stream. A player that joins a program stream types
// it from its first bytes; packs from a tuner carry no system header, and
// without one GStreamer's type finder took a live stream for bare MPEG video.
// So each stream's first pack gets a system header after its pack header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

// The system header of every HTTP stream: fixed fields and three streams.
constexpr size_t kStreamSystemHeaderSize = 12 + 3 * 3;

// `room` holds kStreamSystemHeaderSize free bytes, then a pack of `length`
// bytes. Moves the pack header forward to the front and writes the system
// header after it. Returns the offset in `room` at which the pack now
// begins: 0, or kStreamSystemHeaderSize when it is left as it was (it has a
// system header already, or is no pack header).
size_t PrependSystemHeader(uint8_t* room, size_t length);

}  // namespace nimbus
