/*
 * Cuts a program stream into packs and reads or rewrites their 90 kHz clocks in place. The caller
 * feeds bytes to PackSplitter and drains it with Next(); each pack then has its times read,
 * shifted and, at a loop join, held by ScrHold. Reading and shifting share one walk over the
 * packets, so they touch the same fields. PassClocks turns the times of the first pass into the
 * offset for the next one. The setters reduce clocks modulo 2^33.
 */
#include "host/app/pack_reader.h"

#include <algorithm>

namespace dvbcore {

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr uint64_t kOneFrame = 3600;  // 40 ms at 90 kHz

// Calls f with the first byte of every PTS and DTS field of the pack.
template <typename Byte, typename F>
void ForEachTimestamp(Byte* pack, size_t length, F f) {
  size_t p = PackHeaderLength(pack, length);
  if (p == 0) return;
  // Six bytes are needed to read the packet length. An id below BB, such as an end code, ends the
  // walk.
  while (p + 6 <= length && ps_is_start_code(pack + p) && pack[p + 3] >= 0xBB) {
    Byte* pes = pack + p;
    // A packet may claim more than the pack holds. At p = 14 in a pack of 2048 bytes, a length of
    // 3000 is cut to a room of 2034, and the field checks use that.
    const size_t end = std::min(length, p + 6 + pes_packet_length(pes));
    const size_t room = end - p;  // bytes of this packet inside the pack
    if (!pes_has_no_header(pes[3]) && room > 6) {
      if ((pes[6] & 0xC0) == 0x80) {
        if (room >= 9) {
          // 2 means a PTS, 3 a PTS and a DTS. The header length has to cover them as well: with
          // flags 3 and a length of 5, headerEnd is 14 and only the PTS is visited.
          const unsigned flags = pes[7] >> 6;
          const size_t headerEnd = 9 + size_t{pes[8]};
          if ((flags & 2) && headerEnd >= 14 && room >= 14) f(pes + 9);
          if (flags == 3 && headerEnd >= 19 && room >= 19) f(pes + 14);
        }
      } else {
        size_t q = 6;
        // MPEG-1 header: up to 16 stuffing bytes, an optional two-byte buffer size, then '0010'
        // for a PTS or '0011' for a PTS and a DTS.
        for (int i = 0; i < 16 && q < room && pes[q] == 0xFF; ++i) ++q;
        if (q < room && (pes[q] & 0xC0) == 0x40) q += 2;
        if (q < room && (pes[q] & 0xF0) == 0x20 && q + 5 <= room) f(pes + q);
        if (q < room && (pes[q] & 0xF0) == 0x30 && q + 10 <= room) {
          f(pes + q);
          f(pes + q + 5);
        }
      }
    }
    p += 6 + size_t{pes_packet_length(pes)};
  }
}
}  // namespace

uint64_t ps_scr_mpeg2(const uint8_t* p) {
  return (uint64_t{p[4]} >> 3 & 0x07) << 30 | (uint64_t{p[4]} & 0x03) << 28 | uint64_t{p[5]} << 20 |
         (uint64_t{p[6]} >> 3) << 15 | (uint64_t{p[6]} & 0x03) << 13 | uint64_t{p[7]} << 5 |
         uint64_t{p[8]} >> 3;
}

// The 0x04 bits are markers between the parts of the clock. An SCR of 90000 gives 44 00 16 FC 84
// when the two kept scr_ext bits are zero.
void ps_set_scr_mpeg2(uint8_t* p, uint64_t scr) {
  scr &= kClockWrap - 1;
  p[4] = static_cast<uint8_t>(0x40 | (scr >> 30 & 0x07) << 3 | 0x04 | (scr >> 28 & 0x03));
  p[5] = static_cast<uint8_t>(scr >> 20);
  p[6] = static_cast<uint8_t>((scr >> 15 & 0x1F) << 3 | 0x04 | (scr >> 13 & 0x03));
  p[7] = static_cast<uint8_t>(scr >> 5);
  p[8] = static_cast<uint8_t>((scr & 0x1F) << 3 | 0x04 | (p[8] & 0x03));  // keeps scr_ext
}

uint64_t ps_scr_mpeg1(const uint8_t* p) {
  return pes_timestamp(p + 4);
}

void ps_set_scr_mpeg1(uint8_t* p, uint64_t scr) {
  pes_set_timestamp(p + 4, scr);
}

uint64_t pes_timestamp(const uint8_t* p) {
  return (uint64_t{p[0]} >> 1 & 0x07) << 30 | uint64_t{p[1]} << 22 | (uint64_t{p[2]} >> 1) << 15 |
         uint64_t{p[3]} << 7 | uint64_t{p[4]} >> 1;
}

void pes_set_timestamp(uint8_t* p, uint64_t ts) {
  ts &= kClockWrap - 1;
  // The upper four bits tell a PTS from a PTS with DTS and must survive: ForEachTimestamp tests
  // them again after a shift. With the prefix 0010, 90000 becomes 21 00 05 BF 21.
  p[0] = static_cast<uint8_t>((p[0] & 0xF0) | (ts >> 30 & 0x07) << 1 | 1);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>((ts >> 15 & 0x7F) << 1 | 1);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>((ts & 0x7F) << 1 | 1);
}

size_t PackHeaderLength(const uint8_t* pack, size_t available) {
  if (available < 12 || !ps_is_pack_start(pack)) return 0;
  if (ps_pack_is_mpeg1(pack)) return 12;
  if (available < 14 || !ps_pack_is_mpeg2(pack)) return 0;
  // With 3 stuffing bytes the header is 17 long; if only 16 are available the result is 0, the
  // same as for an invalid header.
  const size_t length = 14 + ps_pack_stuffing_length(pack);
  return length <= available ? length : 0;
}

PackTimes ReadPackTimes(const uint8_t* pack, size_t length) {
  PackTimes t;
  if (PackHeaderLength(pack, length) == 0) return t;
  t.hasScr = true;
  t.scr = ps_pack_is_mpeg2(pack) ? ps_scr_mpeg2(pack) : ps_scr_mpeg1(pack);
  ForEachTimestamp(pack, length, [&t](const uint8_t* field) {
    const uint64_t ts = pes_timestamp(field);
    if (!t.hasTimestamps) {
      t.minTimestamp = t.maxTimestamp = ts;
      t.hasTimestamps = true;
    } else {
      t.minTimestamp = std::min(t.minTimestamp, ts);
      t.maxTimestamp = std::max(t.maxTimestamp, ts);
    }
  });
  return t;
}

void ShiftPackTimes(uint8_t* pack, size_t length, uint64_t offset) {
  // With a zero offset, as on a first pass, the bytes stay exactly as they were.
  if (offset == 0 || PackHeaderLength(pack, length) == 0) return;
  if (ps_pack_is_mpeg2(pack))
    ps_set_scr_mpeg2(pack, ps_scr_mpeg2(pack) + offset);
  else
    ps_set_scr_mpeg1(pack, ps_scr_mpeg1(pack) + offset);
  ForEachTimestamp(pack, length, [offset](uint8_t* field) {
    pes_set_timestamp(field, pes_timestamp(field) + offset);
  });
}

void PassClocks::Add(bool hasScr, uint64_t scr, bool hasTs, uint64_t minTs, uint64_t maxTs) {
  if (hasScr) {
    if (!any) {
      firstScr = lastScr = scr;
      any = true;
    } else {
      const uint64_t step = ClockDiff(scr, lastScr);
      // A step back shows up as a huge distance: 1000 after 5000 gives 2^33 - 4000. It must not
      // become the interval that LoopLength adds.
      if (step < kClockWrap / 2) lastInterval = step;
      lastScr = scr;
    }
  }
  if (hasTs) {
    if (!anyTimestamp) {
      minTimestamp = minTs;
      maxTimestamp = maxTs;
      anyTimestamp = true;
    } else {
      minTimestamp = std::min(minTimestamp, minTs);
      maxTimestamp = std::max(maxTimestamp, maxTs);
    }
  }
}

// The span runs only to the start of the last frame or pack, so that one's duration is added.
// Timestamps from 10000 to 910000 give 903600. With SCRs alone, ten packs 3600 apart give 32400 +
// 3600 = 36000. The result is at least one frame, so the offset moves even for a single pack.
uint64_t PassClocks::LoopLength() const {
  if (anyTimestamp) return maxTimestamp - minTimestamp + kOneFrame;
  if (any) return std::max(kOneFrame, ClockDiff(lastScr, firstScr) + lastInterval);
  return kOneFrame;
}

void SetPackScr(uint8_t* pack, size_t length, uint64_t scr) {
  if (PackHeaderLength(pack, length) == 0) return;
  if (ps_pack_is_mpeg2(pack))
    ps_set_scr_mpeg2(pack, scr);
  else
    ps_set_scr_mpeg1(pack, scr);
}

uint64_t ScrHold::Next(uint64_t scr) {
  if (holding_) {
    // With last_ at 1000000, an SCR of 950000 is 50000 behind and goes out as 1000000. One of
    // 1003600 gives a distance near 2^33, which ends the hold.
    const uint64_t behind = ClockDiff(last_, scr);
    if (behind != 0 && behind <= kMaxScrHold)
      scr = last_;
    else
      holding_ = false;
  }
  any_ = true;
  last_ = scr;
  return scr;
}

void PackSplitter::Reset() {
  buffer_.clear();
  pos_ = 0;
  dropped_ = 0;
}

// Erasing moves the unread bytes, so it waits until half the buffer or 1 MiB has been read. It
// also changes positions, so none computed earlier may be used afterwards.
void PackSplitter::Compact() {
  if (pos_ == 0) return;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= (size_t{1} << 20) || pos_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

void PackSplitter::Feed(const uint8_t* data, size_t length) {
  Compact();
  buffer_.insert(buffer_.end(), data, data + length);
}

size_t PackSplitter::ScanForPack(size_t from) const {
  const uint8_t* b = buffer_.data();
  for (size_t i = from; i + 4 <= buffer_.size(); ++i) {
    if (b[i + 2] > 1) {  // no start code can begin at i, i+1 or i+2... skip ahead
      // Together with the loop's own increment this moves on by three.
      i += 2;
      continue;
    }
    if (ps_is_pack_start(b + i)) return i;
  }
  return kNone;
}

// The caller has checked the header at `start`. 0 cannot be mistaken for an end, since even the
// shortest header puts the end 12 bytes further on.
size_t PackSplitter::FindPackEnd(size_t start, bool atEnd, bool& endCode) const {
  const uint8_t* b = buffer_.data();
  const size_t size = buffer_.size();
  size_t p = start + PackHeaderLength(b + start, size - start);
  // A fallback search starts after the pack header: its stuffing may hold
  // bytes that look like a pack start.
  const size_t headerEnd = std::max(p, start + 4);
  size_t last = start;  // the packet being walked over
  endCode = false;
  // Walk the packets by their lengths: payload bytes may look like a pack start.
  for (;;) {
    if (p - start > kMaxPackSize) {  // lengths that overrun any pack: not to be trusted
      p = headerEnd;
      break;
    }
    if (p + 4 > size) {
      if (!atEnd) return 0;
      if (p <= size) return size;
      p = std::max(last + 4, headerEnd);  // the last packet's length overruns the data
      break;
    }
    if (!ps_is_start_code(b + p)) break;
    const uint8_t id = b[p + 3];
    if (id == 0xBA) return p;
    if (id == 0xB9) {
      endCode = true;
      return p;
    }
    if (id < 0xBB) break;
    if (p + 6 > size) return atEnd ? size : 0;
    last = p;
    p += 6 + size_t{pes_packet_length(b + p)};
  }
  // The packets do not line up: cut at the next pack start instead.
  const size_t next = ScanForPack(p);
  if (next != kNone) return next;
  return atEnd ? size : 0;
}

bool PackSplitter::Next(std::vector<uint8_t>& pack, bool atEnd) {
  for (;;) {
    const size_t size = buffer_.size();
    const size_t start = ScanForPack(pos_);
    if (start == kNone) {
      // Keep a possible start code split across two feeds.
      const size_t keep = atEnd ? 0 : std::min<size_t>(3, size - pos_);
      dropped_ += size - pos_ - keep;
      pos_ = size - keep;
      Compact();
      return false;
    }
    dropped_ += start - pos_;
    pos_ = start;
    if (PackHeaderLength(buffer_.data() + start, size - start) == 0) {
      // 21 bytes is the longest header. With fewer, the 0 may only mean that the rest has not
      // arrived.
      if (size - start < 14 + 7 && !atEnd) return false;
      dropped_ += 4;  // a pack start code without a valid header
      pos_ += 4;
      continue;
    }
    bool endCode = false;
    const size_t end = FindPackEnd(start, atEnd, endCode);
    if (end == 0) {
      // Bounds the buffer: a pack with no end in sight after 128 KiB is given up.
      if (size - start <= 2 * kMaxPackSize) return false;  // wait for more data
      dropped_ += 4;                                       // never ends: skip this start code
      pos_ += 4;
      continue;
    }
    if (end - start > kMaxPackSize) {
      dropped_ += end - start;
      pos_ = end;
      continue;
    }
    pack.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    // The end code is stepped over, so it is neither part of the pack nor counted as dropped.
    pos_ = end + (endCode ? 4 : 0);
    return true;
  }
}

}  // namespace dvbcore
