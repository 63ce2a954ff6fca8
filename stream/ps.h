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
inline bool ps_is_mpeg2(const uint8_t* p) { return (p[4] >> 6) == 1; }

inline uint64_t ps_scr_base(const uint8_t* p) {
  return (uint64_t{p[4] & 0x38u} << 27) | (uint64_t{p[4] & 0x03u} << 28) |
         (uint64_t{p[5]} << 20) | (uint64_t{p[6] & 0xF8u} << 12) |
         (uint64_t{p[6] & 0x03u} << 13) | (uint64_t{p[7]} << 5) | (uint64_t{p[8]} >> 3);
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
inline uint32_t ps_pack_stuffing_length(const uint8_t* p) { return p[13] & 0x07u; }
inline size_t ps_pack_header_length(const uint8_t* p) {
  return kPsPackHeaderMin + ps_pack_stuffing_length(p);
}

// The pack header, stuffing included, lies inside the n bytes.
inline bool ps_validate(const uint8_t* p, size_t n) {
  return ps_has_pack_start_code(p, n) && n >= kPsPackHeaderMin && ps_pack_header_length(p) <= n;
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
