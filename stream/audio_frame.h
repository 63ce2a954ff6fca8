// Audio frame headers, to find where frames start and how long they play.
//
// MPEG audio, ISO/IEC 11172-3 2.4.1.3 and ISO/IEC 13818-3 (LSF, and the
// 2.5 extension), 4 bytes:
//   syncword(11)=0x7FF ID(2: 11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5) layer(2:
//   11 I, 10 II, 01 III) protection_bit(1) | bitrate_index(4)
//   sampling_frequency(2) padding_bit(1) private_bit(1) | mode ...
//
// AC-3 syncinfo, ATSC A/52 5.4.1, 5 bytes:
//   syncword(16)=0x0B77 crc1(16) | fscod(2: 48, 44.1, 32 kHz) frmsizecod(6)
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

// A frame: its length in bytes and its duration at 90 kHz (0, 0 when the
// bytes are no header).
struct AudioFrame {
  uint32_t bytes = 0;
  uint32_t ticks = 0;
};

constexpr size_t kMpegAudioHeaderSize = 4;
constexpr size_t kAc3HeaderSize = 5;

inline uint32_t mpa_version_id(const uint8_t* h) {
  return (h[1] >> 3) & 3;
}
inline uint32_t mpa_layer(const uint8_t* h) {
  return (h[1] >> 1) & 3;
}
inline uint32_t mpa_bitrate_index(const uint8_t* h) {
  return h[2] >> 4;
}
inline uint32_t mpa_sampling_frequency(const uint8_t* h) {
  return (h[2] >> 2) & 3;
}
inline uint32_t mpa_padding_bit(const uint8_t* h) {
  return (h[2] >> 1) & 1;
}

inline AudioFrame MpegAudioFrame(const uint8_t* h) {
  static constexpr uint16_t kBitrates[2][3][16] = {
      // MPEG-1: layers I, II, III
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      // MPEG-2 and 2.5
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {};
  const uint32_t id = mpa_version_id(h), layerBits = mpa_layer(h);
  const uint32_t rateIndex = mpa_sampling_frequency(h);
  if (id == 1 || layerBits == 0 || rateIndex == 3) return {};
  const bool mpeg1 = id == 3;
  const uint32_t layer = 4 - layerBits;  // 1, 2 or 3
  const uint32_t kbps = kBitrates[mpeg1 ? 0 : 1][layer - 1][mpa_bitrate_index(h)];
  if (kbps == 0) return {};  // free format or a forbidden index
  const uint32_t rate = kRates[rateIndex] >> (mpeg1 ? 0 : id == 2 ? 1 : 2);
  const uint32_t pad = mpa_padding_bit(h);
  uint32_t bytes, samples;
  if (layer == 1) {
    bytes = (12000 * kbps / rate + pad) * 4;
    samples = 384;
  } else if (layer == 3 && !mpeg1) {
    bytes = 72000 * kbps / rate + pad;
    samples = 576;
  } else {
    bytes = 144000 * kbps / rate + pad;
    samples = 1152;
  }
  return {bytes, samples * 90000 / rate};
}

inline uint32_t ac3_fscod(const uint8_t* h) {
  return h[4] >> 6;
}
inline uint32_t ac3_frmsizecod(const uint8_t* h) {
  return h[4] & 0x3F;
}
// Samples per second of a valid fscod.
inline uint32_t Ac3SampleRate(const uint8_t* h) {
  static constexpr uint32_t kRates[3] = {48000, 44100, 32000};
  return kRates[ac3_fscod(h)];
}

inline AudioFrame Ac3Frame(const uint8_t* h) {
  static constexpr uint16_t kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                         192, 224, 256, 320, 384, 448, 512, 576, 640};
  if (h[0] != 0x0B || h[1] != 0x77) return {};
  const uint32_t fscod = ac3_fscod(h), code = ac3_frmsizecod(h);
  if (fscod == 3 || code >= 38) return {};
  const uint32_t kbps = kKbps[code / 2];
  // 16-bit words per frame (A/52 table 5.18).
  uint32_t words;
  if (fscod == 0)
    words = kbps * 2;
  else if (fscod == 1)
    words = kbps * 320 / 147 + (code & 1);
  else
    words = kbps * 3;
  return {words * 2, 1536 * 90000 / Ac3SampleRate(h)};
}

}  // namespace nimbus
