// PES packet header, ISO/IEC 13818-1 2.4.3.6 (the form with optional fields).
//
//   byte 0-2   packet_start_code_prefix 00 00 01
//   byte 3     stream_id
//   byte 4-5   PES_packet_length: bytes after this field
//   byte 6     '10' scrambling(2) priority alignment copyright original
//   byte 7     PTS_DTS_flags(2) ESCR ES_rate DSM_trick copy_info CRC extension
//   byte 8     PES_header_data_length: bytes of optional fields that follow
//   byte 9...  optional fields, then the payload
//
// PTS (PTS_DTS_flags '10' or '11', at byte 9) and DTS ('11', at byte 14), 5
// bytes each: prefix(4) ts[32..30] m / ts[29..22] / ts[21..15] m / ts[14..7]
// / ts[6..0] m.
//
// Payload length L = PES_packet_length - 3 - PES_header_data_length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kPesFixedHeader = 9;

inline bool pes_has_start_code(const uint8_t* p) {
  return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01;
}
inline uint8_t pes_stream_id(const uint8_t* p) {
  return p[3];
}
inline uint32_t pes_packet_length(const uint8_t* p) {
  return (uint32_t{p[4]} << 8) | p[5];
}
inline void pes_set_packet_length(uint8_t* p, uint32_t length) {
  p[4] = static_cast<uint8_t>(length >> 8);
  p[5] = static_cast<uint8_t>(length);
}
inline uint32_t pes_header_data_length(const uint8_t* p) {
  return p[8];
}
inline void pes_set_header_data_length(uint8_t* p, uint8_t length) {
  p[8] = length;
}
// Byte 7: PTS_DTS_flags and the flags of the other optional fields.
inline uint8_t pes_flags(const uint8_t* p) {
  return p[7];
}
inline void pes_clear_flags(uint8_t* p) {
  p[7] = 0;
}
// '10' in the top bits of byte 6: the header with optional fields.
inline bool pes_has_optional_header(const uint8_t* p) {
  return (p[6] & 0xC0) == 0x80;
}
inline uint8_t pes_pts_dts_flags(const uint8_t* p) {
  return p[7] >> 6;
}
constexpr size_t kPesPtsOffset = 9;
constexpr size_t kPesDtsOffset = 14;
constexpr size_t kPesTimestampSize = 5;
// A 33-bit PTS or DTS field.
inline uint64_t pes_timestamp(const uint8_t* f) {
  return (uint64_t{f[0] & 0x0Eu} << 29) | (uint64_t{f[1]} << 22) | (uint64_t{f[2] & 0xFEu} << 14) |
         (uint64_t{f[3]} << 7) | (uint64_t{f[4]} >> 1);
}
// Keeps the 4-bit prefix; writes the marker bits.
inline void pes_set_timestamp(uint8_t* f, uint64_t ts) {
  f[0] = static_cast<uint8_t>((f[0] & 0xF0) | ((ts >> 29) & 0x0E) | 1);
  f[1] = static_cast<uint8_t>(ts >> 22);
  f[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1);
  f[3] = static_cast<uint8_t>(ts >> 7);
  f[4] = static_cast<uint8_t>((ts << 1) | 1);
}
// The PTS, 33 bits in bytes 9-13 (when pes_pts_dts_flags has bit 1 set and
// the header data holds its 5 bytes).
inline bool pes_has_pts(const uint8_t* p) {
  return (pes_pts_dts_flags(p) & 2) != 0 && p[8] >= 5;
}
inline uint64_t pes_pts(const uint8_t* p) {
  return pes_timestamp(p + kPesPtsOffset);
}
// H: the fixed header and the optional fields.
inline size_t pes_header_length(const uint8_t* p) {
  return kPesFixedHeader + p[8];
}
// Declared payload length; negative for a header that claims more optional
// fields than its packet length holds.
inline int64_t pes_declared_payload_length(const uint8_t* p) {
  return int64_t{pes_packet_length(p)} - 3 - pes_header_data_length(p);
}

inline bool pes_is_audio(uint8_t id) {
  return id >= 0xC0 && id <= 0xDF;
}
inline bool pes_is_video(uint8_t id) {
  return id >= 0xE0 && id <= 0xEF;
}
inline bool pes_is_private_stream_1(uint8_t id) {
  return id == 0xBD;
}
inline bool pes_is_carried(uint8_t id) {
  return pes_is_audio(id) || pes_is_video(id) || pes_is_private_stream_1(id);
}

// The start code, the fixed header and the optional fields lie inside the
// n bytes.
inline bool pes_validate(const uint8_t* p, size_t n) {
  return n >= kPesFixedHeader && pes_has_start_code(p) && pes_header_length(p) <= n;
}
// Bytes of the whole packet (6 + PES_packet_length) that are really present.
inline size_t pes_present_length(const uint8_t* p, size_t n) {
  size_t declared = 6 + size_t{pes_packet_length(p)};
  return declared < n ? declared : n;
}
// Payload bytes that are really present: the declared length, cut to the
// bytes after the header inside n; 0 for a contradictory header.
inline size_t pes_present_payload_length(const uint8_t* p, size_t n) {
  int64_t declared = pes_declared_payload_length(p);
  if (declared <= 0) return 0;
  size_t header = pes_header_length(p);
  size_t room = n > header ? n - header : 0;
  return static_cast<size_t>(declared) < room ? static_cast<size_t>(declared) : room;
}

}  // namespace nimbus
