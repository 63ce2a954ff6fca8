// Byte-array builders for packs and a capture of what the stream folder
// hands to SendToGroup, shared by the stream tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/state.h"
#include "stream/stream_state.h"
#include "stream/testing.h"

namespace streamtest {

// A 14-byte MPEG-2 pack header (no stuffing) for a 33-bit SCR base and a
// 22-bit mux-rate field.
inline std::vector<uint8_t> PackHeader(uint64_t scr, uint32_t muxRate, uint8_t stuffing = 0) {
  // clang-format off
  std::vector<uint8_t> p = {
      0x00, 0x00, 0x01, 0xBA,  // pack_start_code
      static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),  // '01' SCR 32..28
      static_cast<uint8_t>(scr >> 20),                                            // SCR 27..20
      static_cast<uint8_t>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)),  // SCR 19..13
      static_cast<uint8_t>(scr >> 5),                                             // SCR 12..5
      static_cast<uint8_t>(0x04 | ((scr << 3) & 0xF8)),                          // SCR 4..0, ext
      0x01,                                                                       // ext, marker
      static_cast<uint8_t>(muxRate >> 14), static_cast<uint8_t>(muxRate >> 6),
      static_cast<uint8_t>((muxRate << 2) | 0x03),  // program_mux_rate, markers
      static_cast<uint8_t>(0xF8 | stuffing),        // reserved, pack_stuffing_length
  };
  // clang-format on
  p.insert(p.end(), stuffing, 0xFF);
  return p;
}

// A PES with a header of 9 + optional bytes and `payload` payload bytes
// counting 0, 1, 2, ...; `declaredExtra` is added to PES_packet_length only.
inline std::vector<uint8_t> Pes(uint8_t streamId, size_t payload, uint8_t optional = 5,
                                int declaredExtra = 0) {
  const size_t packetLength = 3 + optional + payload + declaredExtra;
  // clang-format off
  std::vector<uint8_t> p = {
      0x00, 0x00, 0x01, streamId,                                  // start code, stream_id
      static_cast<uint8_t>(packetLength >> 8), static_cast<uint8_t>(packetLength),
      0x81,                                                        // '10', original
      static_cast<uint8_t>(optional >= 5 ? 0x80 : 0x00),           // PTS only
      optional,                                                    // PES_header_data_length
  };
  // clang-format on
  for (uint8_t i = 0; i < optional; ++i) p.push_back(i < 5 ? 0x21 : 0xFF);  // PTS, stuffing
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

inline std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Unit {
  std::vector<uint8_t> bytes;
  nimbus::RtpClock clock;
  bool flush;
  uint32_t session;
  uint32_t marker;      // RtpMarker when the unit was handed on
  uint8_t payloadType;  // RtpPayloadType then
};

// Everything that reached SendToGroup while a capture lives.
class Capture {
 public:
  Capture() {
    Units().clear();
    nimbus::StreamHooks.SendToGroup = &Tap;
  }
  ~Capture() { nimbus::StreamHooks.SendToGroup = nullptr; }
  std::vector<Unit>& units() { return Units(); }

 private:
  static std::vector<Unit>& Units() {
    static std::vector<Unit> units;
    return units;
  }
  static void Tap(const uint8_t* b, size_t n, const nimbus::RtpClock& clock, bool flush,
                  uint32_t session) {
    Units().push_back({std::vector<uint8_t>(b, b + n), clock, flush, session,
                       nimbus::RtpMarker.Load(), nimbus::RtpPayloadType.Load()});
  }
};

}  // namespace streamtest
