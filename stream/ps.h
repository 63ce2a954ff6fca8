// MPEG-2 program stream pack header, ISO/IEC 13818-1 2.5.3.3.
//
//   byte  0-3   pack_start_code 00 00 01 BA
//   byte  4     '01' SCR[32..30] m SCR[29..28]
//   byte  5     SCR[27..20]
//   byte  6     SCR[19..15] m SCR[14..13]
//   byte  7     SCR[12..5]
//   byte  8     SCR[4..0] m SCR_ext[8..7]
//   byte  9     SCR_ext[6..0] m
//   byte 10-12  program_mux_rate (22 bits, 50 bytes/s) m m
//   byte 13     reserved (5) pack_stuffing_length (3)
//   then        pack_stuffing_length stuffing bytes
//
// System header, ISO/IEC 13818-1 2.5.3.5, right after a pack header:
//
//   byte  0-3   system_header_start_code 00 00 01 BB
//   byte  4-5   header_length: bytes after this field
//   byte  6-8   m rate_bound (22 bits, 50 bytes/s) m
//   byte  9     audio_bound (6) fixed_flag CSPS_flag
//   byte 10     system_audio_lock_flag system_video_lock_flag m video_bound (5)
//   byte 11     packet_rate_restriction_flag reserved (7)
//   then, 3 bytes per stream: stream_id, '11' P-STD_buffer_bound_scale
//               P-STD_buffer_size_bound (13 bits)
//
// Program stream map, ISO/IEC 13818-1 2.5.4.1:
//
//   byte  0-3   packet_start_code_prefix 00 00 01, map_stream_id BC
//   byte  4-5   program_stream_map_length: bytes after this field
//   byte  6     current_next_indicator single_extension_stream_flag reserved
//               program_stream_map_version (5)
//   byte  7     reserved (7) marker_bit
//   byte  8-9   program_stream_info_length, then that many bytes of descriptors
//   then        elementary_stream_map_length (16), then per stream:
//               stream_type, elementary_stream_id,
//               elementary_stream_info_length (16) and its descriptors
//   last 4      CRC_32 of every byte of the map before it
//
// Padding stream (stream id BE, 2.4.3.7): 00 00 01 BE, PES_packet_length, then
// that many 0xFF bytes.
//
// The accessors read fields; ps_validate says whether the header with its
// stuffing is present.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/pes.h"

namespace nimbus {

constexpr size_t kPsPackHeaderMin = 14;

inline bool ps_has_pack_start_code(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 && p[3] == 0xBA;
}
inline bool ps_is_program_end_code(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 && p[3] == 0xB9;
}
// '01' in the top bits of byte 4 marks an MPEG-2 pack header.
inline bool ps_is_mpeg2(const uint8_t* p) {
  return (p[4] >> 6) == 1;
}

inline uint64_t ps_scr_base(const uint8_t* p) {
  return (uint64_t{p[4] & 0x38u} << 27) | (uint64_t{p[4] & 0x03u} << 28) | (uint64_t{p[5]} << 20) |
         (uint64_t{p[6] & 0xF8u} << 12) | (uint64_t{p[6] & 0x03u} << 13) | (uint64_t{p[7]} << 5) |
         (uint64_t{p[8]} >> 3);
}
// Keeps the '01' prefix, the markers and the SCR extension.
inline void ps_set_scr_base(uint8_t* p, uint64_t scr) {
  p[4] = static_cast<uint8_t>((p[4] & 0xC4) | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
  p[5] = static_cast<uint8_t>(scr >> 20);
  p[6] = static_cast<uint8_t>((p[6] & 0x04) | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03));
  p[7] = static_cast<uint8_t>(scr >> 5);
  p[8] = static_cast<uint8_t>((p[8] & 0x07) | ((scr << 3) & 0xF8));
}
inline uint32_t ps_program_mux_rate(const uint8_t* p) {
  return (uint32_t{p[10]} << 14) | (uint32_t{p[11]} << 6) | (uint32_t{p[12]} >> 2);
}
inline uint32_t ps_pack_stuffing_length(const uint8_t* p) {
  return p[13] & 0x07u;
}
inline size_t ps_pack_header_length(const uint8_t* p) {
  return kPsPackHeaderMin + ps_pack_stuffing_length(p);
}

// The pack header, stuffing included, lies inside the n bytes.
inline bool ps_validate(const uint8_t* p, size_t n) {
  return ps_has_pack_start_code(p, n) && n >= kPsPackHeaderMin && ps_pack_header_length(p) <= n;
}

constexpr uint8_t kPsSystemHeaderId = 0xBB;
constexpr size_t kPsSystemHeaderFixed = 12;
constexpr size_t kPsSystemHeaderStreamSize = 3;

inline bool ps_is_system_header(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 && p[3] == kPsSystemHeaderId;
}
inline uint32_t ps_system_header_length(const uint8_t* p) {
  return (uint32_t{p[4]} << 8) | p[5];
}
inline uint32_t ps_rate_bound(const uint8_t* p) {
  return (uint32_t{p[6] & 0x7Fu} << 15) | (uint32_t{p[7]} << 7) | (uint32_t{p[8]} >> 1);
}
inline uint32_t ps_audio_bound(const uint8_t* p) {
  return p[9] >> 2;
}
inline bool ps_fixed_flag(const uint8_t* p) {
  return (p[9] & 0x02) != 0;
}
inline bool ps_csps_flag(const uint8_t* p) {
  return (p[9] & 0x01) != 0;
}
inline bool ps_system_audio_lock_flag(const uint8_t* p) {
  return (p[10] & 0x80) != 0;
}
inline bool ps_system_video_lock_flag(const uint8_t* p) {
  return (p[10] & 0x40) != 0;
}
inline uint32_t ps_video_bound(const uint8_t* p) {
  return p[10] & 0x1Fu;
}
inline bool ps_packet_rate_restriction_flag(const uint8_t* p) {
  return (p[11] & 0x80) != 0;
}
// Stream entry i of the list after the fixed fields.
inline const uint8_t* ps_system_stream(const uint8_t* p, size_t i) {
  return p + kPsSystemHeaderFixed + i * kPsSystemHeaderStreamSize;
}
inline uint8_t ps_stream_bound_id(const uint8_t* e) {
  return e[0];
}
inline uint32_t ps_p_std_buffer_bound_scale(const uint8_t* e) {
  return (e[1] >> 5) & 1u;
}
inline uint32_t ps_p_std_buffer_size_bound(const uint8_t* e) {
  return (uint32_t{e[1] & 0x1Fu} << 8) | e[2];
}

// Writes the fixed fields; the flags not named are 0, as for a variable
// rate stream with no constraints claimed.
inline void ps_write_system_header(uint8_t* p, uint32_t streams, uint32_t rateBound,
                                   uint32_t audioBound, uint32_t videoBound) {
  const uint32_t length = 6 + streams * kPsSystemHeaderStreamSize;
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x01;
  p[3] = kPsSystemHeaderId;
  p[4] = static_cast<uint8_t>(length >> 8);
  p[5] = static_cast<uint8_t>(length);
  p[6] = static_cast<uint8_t>(0x80 | ((rateBound >> 15) & 0x7F));
  p[7] = static_cast<uint8_t>(rateBound >> 7);
  p[8] = static_cast<uint8_t>(((rateBound << 1) & 0xFE) | 0x01);
  p[9] = static_cast<uint8_t>((audioBound & 0x3F) << 2);
  p[10] = static_cast<uint8_t>(0x20 | (videoBound & 0x1F));
  p[11] = 0x7F;
}
inline void ps_write_stream_bound(uint8_t* e, uint8_t streamId, uint32_t scale, uint32_t size) {
  e[0] = streamId;
  e[1] = static_cast<uint8_t>(0xC0 | ((scale & 1) << 5) | ((size >> 8) & 0x1F));
  e[2] = static_cast<uint8_t>(size);
}

constexpr uint8_t kPsMapId = 0xBC;
constexpr uint8_t kPsPaddingId = 0xBE;
constexpr size_t kPsMapFixed = 12;  // up to and with elementary_stream_map_length
constexpr size_t kPsMapEntrySize = 4;
constexpr size_t kPsMapCrcSize = 4;
constexpr size_t kPsPaddingMin = 6;

inline void ps_write_start_code(uint8_t* p, uint8_t streamId) {
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x01;
  p[3] = streamId;
}
inline void ps_set_map_length(uint8_t* p, uint32_t n) {
  p[4] = static_cast<uint8_t>(n >> 8);
  p[5] = static_cast<uint8_t>(n);
}
inline uint32_t ps_map_length(const uint8_t* p) {
  return (uint32_t{p[4]} << 8) | p[5];
}
// current_next_indicator 1, single_extension_stream_flag 0, the version's
// low 5 bits; the reserved bits and the marker 1.
inline void ps_set_map_version(uint8_t* p, uint8_t version) {
  p[6] = static_cast<uint8_t>(0x80 | 0x20 | (version & 0x1F));
  p[7] = 0xFF;
}
inline uint8_t ps_map_version(const uint8_t* p) {
  return p[6] & 0x1F;
}
inline void ps_set_map_info_length(uint8_t* p, uint32_t n) {
  p[8] = static_cast<uint8_t>(n >> 8);
  p[9] = static_cast<uint8_t>(n);
}
// Of a map without program descriptors.
inline void ps_set_map_es_length(uint8_t* p, uint32_t n) {
  p[10] = static_cast<uint8_t>(n >> 8);
  p[11] = static_cast<uint8_t>(n);
}
inline uint32_t ps_map_es_length(const uint8_t* p) {
  return (uint32_t{p[10]} << 8) | p[11];
}
// An entry without descriptors.
inline void ps_write_map_entry(uint8_t* e, uint8_t streamType, uint8_t streamId) {
  e[0] = streamType;
  e[1] = streamId;
  e[2] = 0x00;  // elementary_stream_info_length 0
  e[3] = 0x00;
}
// A padding packet of n bytes in all (at least kPsPaddingMin).
inline void ps_write_padding(uint8_t* p, size_t n) {
  ps_write_start_code(p, kPsPaddingId);
  pes_set_packet_length(p, static_cast<uint32_t>(n - kPsPaddingMin));
  for (size_t i = kPsPaddingMin; i < n; ++i) p[i] = 0xFF;
}

// Stream ids that are passed over when looking for the first PES: system
// header, program stream map, padding, private stream 2, F0 to FF.
inline bool ps_is_skipped_stream_id(uint8_t id) {
  return id == 0xBB || id == 0xBC || id == 0xBE || id == 0xBF || id >= 0xF0;
}

// Offset of the first PES of a validated pack: the first packet after the
// pack header that is not of a skipped kind, when at least its fixed 9-byte
// header and its optional header fields lie inside the buffer and it begins
// with 00 00 01. The start codes of skipped packets are not examined. Returns
// n when there is none.
inline size_t ps_first_pes(const uint8_t* p, size_t n) {
  size_t at = ps_pack_header_length(p);
  while (at + 4 <= n && ps_is_skipped_stream_id(p[at + 3])) {
    if (at + 6 > n) return n;
    at += 6 + pes_packet_length(p + at);
  }
  if (at >= n || !pes_validate(p + at, n - at)) return n;
  return at;
}

}  // namespace nimbus
