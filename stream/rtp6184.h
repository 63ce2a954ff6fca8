// RTP payload format for H.264 video, RFC 6184, packetization mode 1
// (non-interleaved): single NAL unit packets, STAP-A and FU-A.
//
// NAL unit header (1 byte), the first byte of every payload (5.3):
//   bit 7     F: forbidden_zero_bit
//   bit 6-5   NRI: nal_ref_idc
//   bit 4-0   Type: 1-23 a single NAL unit, 24 STAP-A, 28 FU-A
//
// STAP-A (5.7.1): the NAL unit header (type 24; F the OR and NRI the
// largest of the units'), then for each NAL unit:
//   byte 0-1  NAL unit size, big-endian
//   byte 2..  the NAL unit, its own header first
//
// FU-A (5.8): one fragment of a NAL unit, without the unit's header byte:
//   byte 0    FU indicator: F, NRI of the unit, Type 28
//   byte 1    FU header: S(1) E(1) R(1)=0 Type(5) of the unit
//   byte 2..  the fragment
//
// The marker bit is set on the last packet of an access unit; the
// timestamp is the access unit's presentation time, at 90 kHz.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
constexpr size_t kStapAHeaderSize = 1;
constexpr size_t kStapASizeField = 2;
constexpr size_t kFuAHeaderSize = 2;
constexpr uint32_t kRtpH264ClockRate = 90000;
constexpr uint8_t kRtpH264PayloadType = 96;

// H.264 NAL unit types this packetiser tells apart.
constexpr uint8_t kNalSliceNonIdr = 1;
constexpr uint8_t kNalSliceIdr = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAccessUnitDelimiter = 9;

inline uint8_t h264_nal_f(uint8_t header) {
  return header & 0x80;
}
inline uint8_t h264_nal_nri(uint8_t header) {
  return header & 0x60;
}
inline uint8_t h264_nal_type(uint8_t header) {
  return header & 0x1F;
}
inline uint8_t h264_nal_header(uint8_t f, uint8_t nri, uint8_t type) {
  return static_cast<uint8_t>((f & 0x80) | (nri & 0x60) | (type & 0x1F));
}

inline void rtp6184_set_stap_a_header(uint8_t* p, uint8_t f, uint8_t nri) {
  p[0] = h264_nal_header(f, nri, kNalStapA);
}
inline void rtp6184_set_stap_a_size(uint8_t* p, size_t size) {
  p[0] = static_cast<uint8_t>(size >> 8);
  p[1] = static_cast<uint8_t>(size);
}
inline size_t rtp6184_stap_a_size(const uint8_t* p) {
  return size_t{p[0]} << 8 | p[1];
}

inline void rtp6184_set_fu_indicator(uint8_t* p, uint8_t nalHeader) {
  p[0] = h264_nal_header(nalHeader, nalHeader, kNalFuA);
}
inline void rtp6184_set_fu_header(uint8_t* p, bool start, bool end, uint8_t nalHeader) {
  p[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | h264_nal_type(nalHeader));
}
inline bool rtp6184_fu_start(const uint8_t* p) {
  return (p[1] & 0x80) != 0;
}
inline bool rtp6184_fu_end(const uint8_t* p) {
  return (p[1] & 0x40) != 0;
}
inline uint8_t rtp6184_fu_type(const uint8_t* p) {
  return h264_nal_type(p[1]);
}
// The unit's own header, rebuilt from the FU indicator and FU header.
inline uint8_t rtp6184_fu_nal_header(const uint8_t* p) {
  return static_cast<uint8_t>((p[0] & 0xE0) | h264_nal_type(p[1]));
}

}  // namespace nimbus
