// Reading a program stream (ISO/IEC 13818-1, 2.5.3) pack by pack, and moving
// its clocks forward for looping.
//
// MPEG-2 pack header (14 bytes + stuffing):
//   0  00 00 01 BA          pack_start_code
//   4  01 scr[32..30] 1 scr[29..28]
//   5  scr[27..20]
//   6  scr[19..15] 1 scr[14..13]
//   7  scr[12..5]
//   8  scr[4..0] 1 scr_ext[8..7]
//   9  scr_ext[6..0] 1
//  10  program_mux_rate (22 bits) 1 1
//  13  reserved (5) pack_stuffing_length (3)
// MPEG-1 pack header (12 bytes):
//   4  0010 scr[32..30] 1,  5 scr[29..22],  6 scr[21..15] 1,  7 scr[14..7],
//   8  scr[6..0] 1,  9..11 1 mux_rate (22 bits) 1
// Then packets: 00 00 01 stream_id (>= BB), PES_packet_length (16 bits), data.
// MPEG-2 PES header: 6 '10' flags, 7 PTS_DTS_flags (2 bits) ..., 8 header
// length, 9 PTS (5 bytes), 14 DTS (5 bytes).
// Timestamp (5 bytes): xxxx ts[32..30] 1, ts[29..22], ts[21..15] 1,
// ts[14..7], ts[6..0] 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvbcore {

constexpr uint64_t kClockWrap = uint64_t{1} << 33;  // 90 kHz clocks are 33 bits
constexpr size_t kMaxPackSize = 65536;

// --- field accessors --------------------------------------------------------
inline bool ps_is_start_code(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1;
}
inline bool ps_is_pack_start(const uint8_t* p) {
  return ps_is_start_code(p) && p[3] == 0xBA;
}
inline bool ps_pack_is_mpeg2(const uint8_t* p) {
  return (p[4] & 0xC0) == 0x40;
}
inline bool ps_pack_is_mpeg1(const uint8_t* p) {
  return (p[4] & 0xF0) == 0x20;
}
inline size_t ps_pack_stuffing_length(const uint8_t* p) {
  return p[13] & 0x07;
}
inline uint16_t pes_packet_length(const uint8_t* p) {
  return static_cast<uint16_t>(p[4] << 8 | p[5]);
}
// Stream ids whose packets carry no PES header with timestamps.
inline bool pes_has_no_header(uint8_t streamId) {
  return streamId == 0xBC || streamId == 0xBE || streamId == 0xBF || streamId == 0xF0 ||
         streamId == 0xF1 || streamId == 0xF2 || streamId == 0xF8 || streamId == 0xFF;
}
uint64_t ps_scr_mpeg2(const uint8_t* pack);
void ps_set_scr_mpeg2(uint8_t* pack, uint64_t scr);
uint64_t ps_scr_mpeg1(const uint8_t* pack);
void ps_set_scr_mpeg1(uint8_t* pack, uint64_t scr);
uint64_t pes_timestamp(const uint8_t* p);
void pes_set_timestamp(uint8_t* p, uint64_t ts);

// Length of the pack header at `pack`, 0 when the bytes there are no pack
// header (or too few to tell).
size_t PackHeaderLength(const uint8_t* pack, size_t available);

// Clocks of one pack, in 90 kHz units.
struct PackTimes {
  bool hasScr = false;
  uint64_t scr = 0;
  bool hasTimestamps = false;
  uint64_t minTimestamp = 0;  // lowest PTS or DTS in the pack
  uint64_t maxTimestamp = 0;  // highest
};
PackTimes ReadPackTimes(const uint8_t* pack, size_t length);
// Adds `offset` (modulo 2^33) to the SCR and to every PTS and DTS of the pack.
void ShiftPackTimes(uint8_t* pack, size_t length, uint64_t offset);

// Loop length of a source from the clocks of its first pass, in 90 kHz units:
// the span of its timestamps and a frame, so that the next pass's pictures and
// sound follow this pass's without a gap; the span of its SCR when it has no
// timestamps.
struct PassClocks {
  bool any = false;
  uint64_t firstScr = 0, lastScr = 0, lastInterval = 0;
  bool anyTimestamp = false;
  uint64_t minTimestamp = 0, maxTimestamp = 0;
  void Add(bool hasScr, uint64_t scr, bool hasTs, uint64_t minTs, uint64_t maxTs);
  uint64_t LoopLength() const;
};

// Writes the SCR of an MPEG-1 or MPEG-2 pack (modulo 2^33).
void SetPackScr(uint8_t* pack, size_t length, uint64_t scr);

// The SCR of each pack delivered, across the loops of a source. A file's SCR
// starts some time before its timestamps and ends close to them, so at the
// join of two passes the new pass's first packs would carry an SCR before the
// last one delivered. They keep the last SCR instead, and so go out at once
// (the decoder's buffer fills up as it did at the file's start), until the
// pass's own SCR catches up. A step back of the source itself, or one beyond
// kMaxScrHold, passes as it is.
class ScrHold {
 public:
  static constexpr uint64_t kMaxScrHold = 2 * 90000;  // 2 s
  void StartPass() { holding_ = any_; }
  // The SCR to deliver for a pack whose shifted SCR is `scr`.
  uint64_t Next(uint64_t scr);

 private:
  bool any_ = false, holding_ = false;
  uint64_t last_ = 0;
};

// Cuts a byte stream into packs: each starts at 00 00 01 BA and runs over its
// packets to the next pack start. Bytes before a pack start and a program end
// code are dropped; a pack that would outgrow kMaxPackSize is dropped.
// Distance from `earlier` to `later` on the 33-bit clock.
inline uint64_t ClockDiff(uint64_t later, uint64_t earlier) {
  return (later - earlier) & (kClockWrap - 1);
}

class PackSplitter {
 public:
  void Feed(const uint8_t* data, size_t length);
  // Takes out the next whole pack. With atEnd set no more data will come, so
  // the last pack runs to the end of the data.
  bool Next(std::vector<uint8_t>& pack, bool atEnd);
  uint64_t DroppedBytes() const { return dropped_; }
  void Reset();

 private:
  // Where the pack that starts at start_ ends; 0 while more data is needed.
  size_t FindPackEnd(size_t start, bool atEnd, bool& endCode) const;
  size_t ScanForPack(size_t from) const;
  void Compact();

  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace dvbcore
