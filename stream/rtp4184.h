// RTP payload format for AC-3, RFC 4184 4.1.1: a 2-byte payload header,
// then one or more whole frames, or one fragment of a frame.
//
//   byte 0   MBZ(6) FT(2)
//   byte 1   NF: frames in the packet, or fragments of the frame
//
// FT: 0 whole frames; 1 the first fragment, holding at least 5/8 of the
// frame; 2 the first fragment, with less; 3 a later fragment. The marker
// bit is set on a packet of whole frames and on a frame's last fragment.
// The timestamp counts at the sampling rate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr size_t kRtpAc3HeaderSize = 2;
constexpr uint8_t kAc3WholeFrames = 0;
constexpr uint8_t kAc3FirstFragmentMost = 1;
constexpr uint8_t kAc3FirstFragment = 2;
constexpr uint8_t kAc3LaterFragment = 3;
constexpr uint32_t kRtpAc3ClockRate = 48000;

inline void rtp4184_set_header(uint8_t* h, uint8_t frameType, uint8_t count) {
  h[0] = frameType & 3;
  h[1] = count;
}
inline uint8_t rtp4184_ft(const uint8_t* h) {
  return h[0] & 3;
}
inline uint8_t rtp4184_nf(const uint8_t* h) {
  return h[1];
}

}  // namespace nimbus
