#include "http/stream_head.h"

#include <algorithm>
#include <cstring>

#include "stream/output_clock.h"
#include "stream/ps.h"

namespace nimbus {
namespace {

// The stream runs on across channel changes, so every bound must hold for
// whatever service comes later: the largest mux rate; one video and one
// audio stream decoded at a time; the streams by the system header's
// wildcards for all video (B9) and all audio (B8) stream ids, and private
// stream 1 (AC-3) on its own.
constexpr uint32_t kRateBound = 0x3FFFFF;
struct StreamBound {
  uint8_t id;
  uint32_t scale;  // 0: units of 128 bytes, 1: of 1024 bytes
  uint32_t size;
};
// Video: MPEG-2 main profile at high level needs 1,222,656 bytes of VBV
// buffer. Audio: an MPEG audio frame and its PES header fit 4 KiB. Private
// stream 1: as a DVD's, 58 KiB.
constexpr StreamBound kBounds[] = {{0xB9, 1, 1200}, {0xB8, 0, 32}, {0xBD, 1, 58}};
static_assert(kStreamSystemHeaderSize == kPsSystemHeaderFixed + sizeof kBounds / sizeof kBounds[0] *
                                                                    kPsSystemHeaderStreamSize);

}  // namespace

size_t WriteStreamHead(uint8_t* room, size_t length) {
  const uint8_t* pack = room + kStreamHeadPackSize;
  if (!ps_validate(pack, length)) return kStreamHeadPackSize;
  const size_t header = ps_pack_header_length(pack);
  if (ps_is_system_header(pack + header, length - header)) return kStreamHeadPackSize;
  std::memcpy(room, pack, kPsPackHeaderMin);
  room[kPsPackHeaderMin - 1] &= 0xF8;  // pack_stuffing_length 0
  // program_mux_rate counts 50 bytes a second; 0 is not allowed, and reads
  // as the least rate.
  const uint64_t rate = std::max<uint64_t>(ps_program_mux_rate(pack), 1) * 50;
  const uint64_t ticks = (kStreamHeadPackSize * kClockHz + rate - 1) / rate;
  ps_set_scr_base(room, (ps_scr_base(pack) - ticks) & kClockMask);
  uint8_t* system = room + kPsPackHeaderMin;
  ps_write_system_header(system, sizeof kBounds / sizeof kBounds[0], kRateBound, 1, 1);
  for (size_t i = 0; i < sizeof kBounds / sizeof kBounds[0]; ++i)
    ps_write_stream_bound(system + kPsSystemHeaderFixed + i * kPsSystemHeaderStreamSize,
                          kBounds[i].id, kBounds[i].scale, kBounds[i].size);
  return 0;
}

}  // namespace nimbus
