// RTP payload headers for MPEG-1/MPEG-2 elementary streams, RFC 2250 3.4/3.5.
//
// MPEG video-specific header (4 bytes):
//   byte 0   MBZ(5) T(1) TR[9..8]
//   byte 1   TR[7..0]
//   byte 2   AN N S B E P(3)
//   byte 3   FBV BFC(3) FFV FFC(3)
//
// MPEG audio-specific header (4 bytes):
//   byte 0-1 MBZ
//   byte 2-3 Frag_offset
//
// MPEG video start codes, ISO/IEC 13818-2 6.2: 00 00 01 then the code byte
// (00 picture, 01..AF slice, B3 sequence header, B8 group of pictures).
// Picture header: byte 4 TR[9..2], byte 5 TR[1..0] type(3) vbv[15..13],
// byte 7/8 hold the tail of vbv_delay and the vector codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kRtpAudioHeaderSize = 4;
constexpr size_t kRtpVideoHeaderSize = 4;

constexpr uint8_t kVideoFlagAn = 0x80;
constexpr uint8_t kVideoFlagN = 0x40;
constexpr uint8_t kVideoFlagS = 0x20;
constexpr uint8_t kVideoFlagB = 0x10;
constexpr uint8_t kVideoFlagE = 0x08;

constexpr uint8_t kCodePicture = 0x00;
constexpr uint8_t kCodeSequenceHeader = 0xB3;
constexpr uint8_t kCodeGroup = 0xB8;

inline bool mpv_is_start_code(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1;
}
inline uint16_t mpv_temporal_reference(const uint8_t* p) {
  return static_cast<uint16_t>((p[4] << 2) | (p[5] >> 6));
}
inline uint8_t mpv_picture_coding_type(const uint8_t* p) {
  return (p[5] >> 3) & 7;
}
// full_pel_forward_vector and forward_f_code, as FFV FFC.
inline uint8_t mpv_forward_codes(const uint8_t* p) {
  return static_cast<uint8_t>(((p[7] & 4) << 1) | ((p[7] & 3) << 1) | (p[8] >> 7));
}
// full_pel_backward_vector and backward_f_code, as FBV BFC.
inline uint8_t mpv_backward_codes(const uint8_t* p) {
  return static_cast<uint8_t>(((p[8] & 0x40) << 1) | ((p[8] & 0x38) << 1));
}

inline void rtp2250_set_video_header(uint8_t* h, uint16_t temporalReference, uint8_t flags,
                                     uint8_t pictureType, uint8_t vectorCodes) {
  h[0] = static_cast<uint8_t>((temporalReference >> 8) & 3);
  h[1] = static_cast<uint8_t>(temporalReference & 0xFF);
  h[2] = static_cast<uint8_t>(flags | (pictureType & 7));
  h[3] = vectorCodes;
}
inline void rtp2250_set_audio_header(uint8_t* h) {
  h[0] = h[1] = h[2] = h[3] = 0;
}

// Private stream 1 sub-stream header as the small packs carry it.
constexpr uint8_t kSubStreamHeader[4] = {0x80, 0x02, 0x00, 0x01};
inline bool has_sub_stream_header(uint8_t firstPayloadByte) {
  return (firstPayloadByte & 0x8E) == 0x80;
}

}  // namespace nimbus
