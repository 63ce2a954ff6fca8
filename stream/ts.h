// MPEG-2 transport stream packet and PSI sections, ISO/IEC 13818-1 2.4.3 and
// 2.4.4.
//
//   byte 0     sync_byte 0x47
//   byte 1     TEI PUSI priority PID[12..8]
//   byte 2     PID[7..0]
//   byte 3     scrambling(2) adaptation_field_control(2) continuity_counter(4)
//   byte 4     adaptation_field_length          (when the control has bit 1)
//   byte 5     discontinuity random_access priority PCR OPCR splice private ext
//   byte 6-11  PCR: base[32..1] / base[0] reserved(6) ext[8] / ext[7..0]
//
// PSI section (from table_id on):
//   byte 0     table_id
//   byte 1-2   syntax(1) '0' reserved(2) section_length(12)
//   then       section_length bytes, the last four the CRC_32
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kTsPacketSize = 188;
constexpr size_t kTsHeaderSize = 4;
constexpr size_t kTsPayloadMax = kTsPacketSize - kTsHeaderSize;  // 184
constexpr uint8_t kTsSyncByte = 0x47;
constexpr uint8_t kAdaptationPayloadOnly = 0x10;
constexpr uint8_t kAdaptationOnly = 0x20;
constexpr uint8_t kAdaptationAndPayload = 0x30;
constexpr uint8_t kAdaptationPcrFlag = 0x10;

inline void ts_set_header(uint8_t* p, uint32_t pid, bool unitStart) {
  p[0] = kTsSyncByte;
  p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid & 0xFF);
}
inline void ts_clear_unit_start(uint8_t* p) { p[1] &= 0xBF; }
inline void ts_set_control_and_counter(uint8_t* p, uint8_t control, uint8_t counter) {
  p[3] = static_cast<uint8_t>(control | (counter & 0x0F));
}
inline uint32_t ts_pid(const uint8_t* p) { return ((uint32_t{p[1]} & 0x1F) << 8) | p[2]; }
inline bool ts_unit_start(const uint8_t* p) { return (p[1] & 0x40) != 0; }
inline uint8_t ts_continuity_counter(const uint8_t* p) { return p[3] & 0x0F; }
inline uint8_t ts_adaptation_field_control(const uint8_t* p) { return (p[3] >> 4) & 3; }
inline void ts_set_adaptation_field_length(uint8_t* p, uint8_t length) { p[4] = length; }
inline uint8_t ts_adaptation_field_length(const uint8_t* p) { return p[4]; }
inline void ts_set_adaptation_flags(uint8_t* p, uint8_t flags) { p[5] = flags; }
// PCR with the given 33-bit base and extension 0.
inline void ts_set_pcr(uint8_t* p, uint64_t base) {
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>((base & 1) << 7);
  p[11] = 0x00;
}

// Section fields, from the table_id.
inline uint32_t psi_section_length(const uint8_t* s) {
  return ((uint32_t{s[1]} & 0x0F) << 8) | s[2];
}
inline void psi_set_section_header(uint8_t* s, uint8_t tableId, uint32_t sectionLength) {
  s[0] = tableId;
  s[1] = static_cast<uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F));
  s[2] = static_cast<uint8_t>(sectionLength);
}
// reserved '11', version_number(5), current_next_indicator(1)
inline uint8_t psi_version_byte(uint8_t version, uint8_t currentNext) {
  return static_cast<uint8_t>(0xC0 + ((version % 32) * 2) + (currentNext & 1));
}
inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// reserved '111' and a 13-bit PID, as in PAT, PMT PCR_PID and ES entries.
inline void psi_put_pid(uint8_t* p, uint32_t pid) {
  p[0] = static_cast<uint8_t>(0xE0 + ((pid >> 8) & 0x1F));
  p[1] = static_cast<uint8_t>(pid & 0xFF);
}

// The section of section_length bytes after its 3-byte head fits into n.
inline bool psi_validate(const uint8_t* s, size_t n) {
  return n >= 3 && psi_section_length(s) >= 4 && 3 + psi_section_length(s) <= n;
}

}  // namespace nimbus
