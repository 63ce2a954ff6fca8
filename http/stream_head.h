// The start of an HTTP stream. A player that joins a program stream types
// it from its first bytes; packs from a tuner carry no system header, and
// without one GStreamer's type finder took a live stream for bare MPEG video.
// So each stream starts with a short pack of its own: a pack header and a
// system header, no PES. In a pack of its own it also puts more start codes
// into the first bytes: with the system header inside the first 2 KiB pack,
// the first 4 KiB of an AC-3 service held two AC-3 frames and too few start
// codes, and the type finder took the stream for AC-3 audio.
//
// After the system header comes a program stream map that names the codec
// of each stream whose codec is known by then (an H.264 stream on 0xE0
// would otherwise be taken for MPEG-2 video, AAC on 0xC0 for MPEG audio),
// and a padding packet that keeps the head pack at one size whatever the
// map holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/ps.h"

namespace nimbus {

// The system header of every HTTP stream: fixed fields and three streams.
constexpr size_t kStreamSystemHeaderSize = 12 + 3 * 3;
// The map with its most streams (one video, one audio), and the least
// padding packet after it: one that holds bytes, as GStreamer's type finder
// took a stream whose map a padding packet of no bytes followed for bare
// MPEG video.
constexpr size_t kStreamMapMaxSize = kPsMapFixed + 2 * kPsMapEntrySize + kPsMapCrcSize;
constexpr size_t kStreamPaddingMin = kPsPaddingMin + 2;
// The pack in front of every HTTP stream.
constexpr size_t kStreamHeadPackSize =
    kPsPackHeaderMin + kStreamSystemHeaderSize + kStreamMapMaxSize + kStreamPaddingMin;

// `room` holds kStreamHeadPackSize free bytes, then the stream's first pack
// of `length` bytes. Writes the head pack in front of that pack: its pack
// header without stuffing, the SCR earlier by the time the head pack's bytes
// take at its mux rate, then the system header, the map and the padding.
// Returns the offset in `room`
// at which the stream begins: 0, or kStreamHeadPackSize when it goes without
// a head pack (the first pack has a system header already, or is no pack
// header).
size_t WriteStreamHead(uint8_t* room, size_t length);

}  // namespace nimbus
