// MPEG-2 transport stream packet, ISO/IEC 13818-1 2.4.3 (its PSI sections
// are in stream/psi.h).
//
//   byte 0     sync_byte 0x47
//   byte 1     TEI PUSI priority PID[12..8]
//   byte 2     PID[7..0]
//   byte 3     scrambling(2) adaptation_field_control(2) continuity_counter(4)
//   byte 4     adaptation_field_length          (when the control has bit 1)
//   byte 5     discontinuity random_access priority PCR OPCR splice private ext
//   byte 6-11  PCR: base[32..1] / base[0] reserved(6) ext[8] / ext[7..0]
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kTsPacketSize = 188;
constexpr size_t kTsHeaderSize = 4;
constexpr size_t kTsPayloadMax = kTsPacketSize - kTsHeaderSize;  // 184
constexpr uint8_t kTsSyncByte = 0x47;
// adaptation_field_control
constexpr uint8_t kTsPayloadOnly = 1;
constexpr uint8_t kTsAdaptationOnly = 2;
constexpr uint8_t kTsAdaptationAndPayload = 3;
// The adaptation field after its length byte: the flags byte, then the PCR.
constexpr size_t kTsafFlagsSize = 1;
constexpr size_t kTsafPcrSize = 6;

// Packet header, bytes 0 to 3.
inline void ts_set_sync_byte(uint8_t* p) {
  p[0] = kTsSyncByte;
}
inline void ts_set_unitstart(uint8_t* p, bool unitStart) {
  p[1] = static_cast<uint8_t>((p[1] & 0xBF) | (unitStart ? 0x40 : 0x00));
}
inline void ts_set_pid(uint8_t* p, uint32_t pid) {
  p[1] = static_cast<uint8_t>((p[1] & 0xE0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid & 0xFF);
}
inline void ts_set_afc(uint8_t* p, uint8_t control) {
  p[3] = static_cast<uint8_t>((p[3] & 0xCF) | ((control & 3) << 4));
}
inline void ts_set_cc(uint8_t* p, uint8_t counter) {
  p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (counter & 0x0F));
}
inline uint8_t ts_sync_byte(const uint8_t* p) {
  return p[0];
}
inline bool ts_unitstart(const uint8_t* p) {
  return (p[1] & 0x40) != 0;
}
inline uint32_t ts_pid(const uint8_t* p) {
  return ((uint32_t{p[1]} & 0x1F) << 8) | p[2];
}
inline uint8_t ts_afc(const uint8_t* p) {
  return (p[3] >> 4) & 3;
}
inline uint8_t ts_cc(const uint8_t* p) {
  return p[3] & 0x0F;
}

// Adaptation field, from byte 4.
inline void tsaf_set_length(uint8_t* p, uint8_t length) {
  p[4] = length;
}
inline uint8_t tsaf_length(const uint8_t* p) {
  return p[4];
}
// The flags byte: discontinuity, random_access, ES_priority, PCR, OPCR,
// splicing_point, transport_private_data, adaptation_field_extension.
inline void tsaf_clear_flags(uint8_t* p) {
  p[5] = 0x00;
}
inline void tsaf_set_discontinuity(uint8_t* p, bool on) {
  p[5] = static_cast<uint8_t>((p[5] & 0x7F) | (on ? 0x80 : 0x00));
}
inline bool tsaf_discontinuity(const uint8_t* p) {
  return (p[5] & 0x80) != 0;
}
inline void tsaf_set_pcr_flag(uint8_t* p, bool on) {
  p[5] = static_cast<uint8_t>((p[5] & 0xEF) | (on ? 0x10 : 0x00));
}
inline bool tsaf_pcr_flag(const uint8_t* p) {
  return (p[5] & 0x10) != 0;
}
// program_clock_reference: a 33-bit base, 6 reserved bits (written 0), a
// 9-bit extension.
inline void tsaf_set_pcr(uint8_t* p, uint64_t base, uint32_t extension) {
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | ((extension >> 8) & 1));
  p[11] = static_cast<uint8_t>(extension);
}
inline uint64_t tsaf_pcr_base(const uint8_t* p) {
  return (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
         (uint64_t{p[9]} << 1) | (p[10] >> 7);
}

}  // namespace nimbus
