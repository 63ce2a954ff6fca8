#include "http/stream_head.h"

#include <algorithm>
#include <cstring>

#include "stream/codec.h"
#include "stream/output_clock.h"
#include "stream/ps.h"
#include "stream/remux.h"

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

// The map's entries: the streams whose codec is known. AC-3 and E-AC-3 in
// private stream 1 take their ATSC types; a demuxer reads their sub-stream
// header in any case.
size_t WriteMapEntries(uint8_t* e) {
  size_t n = 0;
  if (VideoCodec.Load() != 0) {
    const uint8_t id = VideoStreamId.Load();
    ps_write_map_entry(e, static_cast<uint8_t>(VideoStreamType()), id != 0 ? id : 0xE0);
    e += kPsMapEntrySize;
    ++n;
  }
  if (AudioCodec.Load() != 0 && AudioStreamId.Load() != 0) {
    const uint8_t id = AudioStreamId.Load();
    StreamType type = AudioStreamTypeFound();
    if (pes_is_private_stream_1(id) && AudioIsDolby())
      type = AudioIsEac3() ? StreamType::kAtscEac3 : StreamType::kAtscAc3;
    ps_write_map_entry(e, static_cast<uint8_t>(type), id);
    ++n;
  }
  return n;
}

// The map at `p`; returns its size.
size_t WriteStreamMap(uint8_t* p) {
  ps_write_start_code(p, kPsMapId);
  ps_set_map_version(p, PsiVersion.Load());
  ps_set_map_info_length(p, 0);
  const size_t entries = WriteMapEntries(p + kPsMapFixed);
  const size_t esLength = entries * kPsMapEntrySize;
  ps_set_map_es_length(p, static_cast<uint32_t>(esLength));
  const size_t size = kPsMapFixed + esLength + kPsMapCrcSize;
  ps_set_map_length(p, static_cast<uint32_t>(size - 6));
  const uint32_t crc = Crc32(p, size - kPsMapCrcSize);
  uint8_t* c = p + size - kPsMapCrcSize;
  c[0] = static_cast<uint8_t>(crc >> 24);
  c[1] = static_cast<uint8_t>(crc >> 16);
  c[2] = static_cast<uint8_t>(crc >> 8);
  c[3] = static_cast<uint8_t>(crc);
  return size;
}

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
  uint8_t* map = system + kStreamSystemHeaderSize;
  const size_t mapSize = WriteStreamMap(map);
  ps_write_padding(map + mapSize, kStreamHeadPackSize - (map + mapSize - room));
  return 0;
}

}  // namespace nimbus
