// RTP fixed header and the RTCP packets a sender needs, RFC 3550 5.1, 6.4.1,
// 6.5 and 6.6.
//
// RTP fixed header (12 bytes, no CSRC list, no extension):
//   byte 0     V(2)=2 P(1) X(1) CC(4)
//   byte 1     M(1) PT(7)
//   byte 2-3   sequence number
//   byte 4-7   timestamp
//   byte 8-11  SSRC
//
// RTCP common header (4 bytes), then the sender's SSRC:
//   byte 0     V(2)=2 P(1) RC/SC(5)
//   byte 1     packet type: 200 SR, 202 SDES, 203 BYE
//   byte 2-3   length in 32-bit words, minus one
//
// SR sender info (20 bytes after the SSRC): NTP timestamp (64 bits), RTP
// timestamp, sender's packet count, sender's octet count.
// SDES chunk: SSRC, items (type, length, text), a zero byte, padding to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpSourceDescription = 202;
constexpr uint8_t kRtcpBye = 203;
constexpr uint8_t kSdesEnd = 0;
constexpr uint8_t kSdesCname = 1;
constexpr uint8_t kSdesTool = 6;

inline void rtp_put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void rtp_put_be32(uint8_t* p, uint32_t v) {
  rtp_put_be16(p, v >> 16);
  rtp_put_be16(p + 2, v);
}
inline uint32_t rtp_get_be16(const uint8_t* p) {
  return uint32_t{p[0]} << 8 | p[1];
}
inline uint32_t rtp_get_be32(const uint8_t* p) {
  return rtp_get_be16(p) << 16 | rtp_get_be16(p + 2);
}

// Version 2, no padding, no extension, no CSRC.
inline void rtp_set_version(uint8_t* h) {
  h[0] = 0x80;
}
inline void rtp_set_marker_and_payload_type(uint8_t* h, bool marker, uint8_t payloadType) {
  h[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
}
inline void rtp_set_sequence_number(uint8_t* h, uint16_t n) {
  rtp_put_be16(h + 2, n);
}
inline void rtp_set_timestamp(uint8_t* h, uint32_t t) {
  rtp_put_be32(h + 4, t);
}
inline void rtp_set_ssrc(uint8_t* h, uint32_t ssrc) {
  rtp_put_be32(h + 8, ssrc);
}
inline uint8_t rtp_payload_type(const uint8_t* h) {
  return h[1] & 0x7F;
}
inline bool rtp_marker(const uint8_t* h) {
  return (h[1] & 0x80) != 0;
}
inline uint16_t rtp_sequence_number(const uint8_t* h) {
  return static_cast<uint16_t>(rtp_get_be16(h + 2));
}
inline uint32_t rtp_timestamp(const uint8_t* h) {
  return rtp_get_be32(h + 4);
}
inline uint32_t rtp_ssrc(const uint8_t* h) {
  return rtp_get_be32(h + 8);
}

// count: reception report count (SR), source count (SDES, BYE).
inline void rtcp_set_header(uint8_t* p, uint8_t count, uint8_t packetType, size_t bytes) {
  p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  p[1] = packetType;
  rtp_put_be16(p + 2, static_cast<uint32_t>(bytes / 4 - 1));
}
inline uint8_t rtcp_count(const uint8_t* p) {
  return p[0] & 0x1F;
}
inline uint8_t rtcp_packet_type(const uint8_t* p) {
  return p[1];
}
// Bytes of the whole packet, header included.
inline size_t rtcp_length_bytes(const uint8_t* p) {
  return (rtp_get_be16(p + 2) + 1) * 4;
}
inline uint32_t rtcp_ssrc(const uint8_t* p) {
  return rtp_get_be32(p + 4);
}

inline void rtcp_sr_set_ntp_timestamp(uint8_t* p, uint64_t ntp) {
  rtp_put_be32(p + 8, static_cast<uint32_t>(ntp >> 32));
  rtp_put_be32(p + 12, static_cast<uint32_t>(ntp));
}
inline void rtcp_sr_set_rtp_timestamp(uint8_t* p, uint32_t t) {
  rtp_put_be32(p + 16, t);
}
inline void rtcp_sr_set_packet_count(uint8_t* p, uint32_t n) {
  rtp_put_be32(p + 20, n);
}
inline void rtcp_sr_set_octet_count(uint8_t* p, uint32_t n) {
  rtp_put_be32(p + 24, n);
}
inline uint64_t rtcp_sr_ntp_timestamp(const uint8_t* p) {
  return uint64_t{rtp_get_be32(p + 8)} << 32 | rtp_get_be32(p + 12);
}
inline uint32_t rtcp_sr_rtp_timestamp(const uint8_t* p) {
  return rtp_get_be32(p + 16);
}
inline uint32_t rtcp_sr_packet_count(const uint8_t* p) {
  return rtp_get_be32(p + 20);
}
inline uint32_t rtcp_sr_octet_count(const uint8_t* p) {
  return rtp_get_be32(p + 24);
}
constexpr size_t kRtcpSenderReportSize = 28;  // without report blocks
constexpr size_t kRtcpByeSize = 8;            // one SSRC, no reason

}  // namespace nimbus
