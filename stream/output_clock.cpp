// The one output clock: a per-pack offset that hides every step of the
// source's clock. The rules are listed in output_clock.h.
#include "stream/output_clock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "stream/pes.h"
#include "stream/ps.h"

namespace nimbus {
namespace {

// A stream whose timestamps would start more than this before its last ones
// is taken as unrelated (a value from long ago), and the offset stays.
constexpr uint64_t kMaxCatchUp = 5 * kClockHz;

// What one class of streams (audio, video) sent last, on the output clock.
struct StreamClock {
  bool known = false;
  uint64_t highest = 0;     // the latest PTS or DTS sent
  uint64_t lastDecode = 0;  // DTS, or PTS without a DTS, of the last PES
  uint64_t lastUnits = 1;   // pictures that start in that PES (1 for audio)
  uint64_t unit = 0;        // the duration of one picture (or PES of audio)
  uint64_t lead = 0;        // how far its last PES was ahead of its pack's SCR
  bool settling = false;    // its first timestamp of a new time base is still to come
};

struct ClockState {
  bool started = false;
  // From a new time base until its first timestamp: the offset may still
  // move forward for the streams' catch-up.
  bool catchUpOpen = false;
  uint64_t offset = 0;
  uint64_t lastIn = 0;   // SCR of the last pack as it came
  uint64_t lastOut = 0;  // and as it went out
  uint64_t lastUs = 0;   // when it came
  StreamClock audio, video;
};

// The SCR's bytes in the pack header.
constexpr size_t kScrAt = 4;
constexpr size_t kScrSize = 5;

ClockState State;  // the data thread's alone
std::atomic<bool> NewBasePending{false};

StreamClock* ClassOf(uint8_t id) {
  if (pes_is_video(id)) return &State.video;
  if (pes_is_audio(id) || pes_is_private_stream_1(id)) return &State.audio;
  return nullptr;
}

// Calls f(pes, room, first, count) for every PES of the pack whose header
// carries a PTS (count 1) or a PTS and a DTS (count 2) inside the buffer;
// room is the bytes of the PES in the buffer, first points at the PTS field.
template <typename F>
void ForEachTimestamped(uint8_t* pack, size_t length, F f) {
  size_t at = ps_pack_header_length(pack);
  while (at + 6 <= length && pes_has_start_code(pack + at)) {
    uint8_t* pes = pack + at;
    const size_t room = std::min(length - at, 6 + size_t{pes_packet_length(pes)});
    const uint8_t id = pes_stream_id(pes);
    if (id < 0xBB) break;  // a pack header or an end code: no packet length to go by
    if (!ps_is_skipped_stream_id(id) && room >= kPesFixedHeader && pes_has_optional_header(pes)) {
      const uint8_t flags = pes_pts_dts_flags(pes);
      const size_t header = pes_header_length(pes);
      const size_t count = flags == 3 ? 2 : flags == 2 ? 1 : 0;
      const size_t end = kPesPtsOffset + count * kPesTimestampSize;
      if (count > 0 && end <= header && end <= room) f(pes, room, pes + kPesPtsOffset, count);
    }
    at += 6 + size_t{pes_packet_length(pes)};
  }
}

// The earliest of the PES's timestamps (its DTS when it has one) and the
// latest, both as they came.
void ReadTimestamps(const uint8_t* first, size_t count, uint64_t* earliest, uint64_t* latest) {
  const uint64_t pts = pes_timestamp(first);
  if (count == 1) {
    *earliest = *latest = pts;
    return;
  }
  const uint64_t dts = pes_timestamp(first + kPesTimestampSize);
  const bool dtsFirst = ClockStep(pts, dts) >= 0;
  *earliest = dtsFirst ? dts : pts;
  *latest = dtsFirst ? pts : dts;
}

// Pictures that start in a video PES: a PES may carry several small ones
// after the one its timestamps belong to.
uint64_t PicturesIn(const uint8_t* pes, size_t room) {
  uint64_t pictures = 0;
  for (size_t i = pes_header_length(pes); i + 4 <= room; ++i)
    if (pes[i] == 0 && pes[i + 1] == 0 && pes[i + 2] == 1 && pes[i + 3] == 0) ++pictures;
  return pictures > 0 ? pictures : 1;
}

// The later of two clock values.
uint64_t Later(uint64_t a, uint64_t b) {
  return ClockStep(a, b) >= 0 ? a : b;
}

// Where the stream's last data ends: after its latest timestamp, and after
// the pictures of its last PES.
uint64_t EndOf(const StreamClock& s) {
  const uint64_t unit = std::max<uint64_t>(s.unit, 1);
  return Later((s.highest + unit) & kClockMask, (s.lastDecode + s.lastUnits * unit) & kClockMask);
}

// At the first timestamps of a stream after a new time base: how far the
// offset must move forward so that they come after the stream's last data.
uint64_t CatchUp(const StreamClock& s, uint64_t earliestOut) {
  if (!s.known || !s.settling) return 0;
  const int64_t behind = ClockStep(EndOf(s), earliestOut);
  return behind > 0 && static_cast<uint64_t>(behind) <= kMaxCatchUp ? static_cast<uint64_t>(behind)
                                                                    : 0;
}

void Remember(StreamClock& s, uint64_t earliestOut, uint64_t latestOut, uint64_t units,
              uint64_t scrOut) {
  if (s.known && !s.settling) {
    const int64_t step = ClockStep(earliestOut, s.lastDecode);
    if (step > 0 && static_cast<uint64_t>(step) <= kNewTimeBaseStep)
      s.unit = static_cast<uint64_t>(step) / s.lastUnits;
    s.highest = Later(latestOut, s.highest);
  } else {
    s.highest = latestOut;
  }
  s.lastDecode = earliestOut;
  s.lastUnits = units;
  const int64_t lead = ClockStep(earliestOut, scrOut);
  s.lead = lead > 0 && static_cast<uint64_t>(lead) <= kMaxCatchUp ? static_cast<uint64_t>(lead) : 0;
  s.known = true;
  s.settling = false;
}

void PlainStore(uint8_t* at, const uint8_t* bytes, size_t count) {
  std::memcpy(at, bytes, count);
}

}  // namespace

void NewTimeBase() {
  NewBasePending.store(true, std::memory_order_relaxed);
}

void ResetOutputClock() {
  State = ClockState{};
  NewBasePending.store(false, std::memory_order_relaxed);
}

void RetimePack(uint8_t* pack, size_t length, FieldStore store) {
  RetimePackAt(pack, length, platform::MonotonicMicroseconds(), store);
}

void RetimePackAt(uint8_t* pack, size_t length, uint64_t nowUs, FieldStore store) {
  if (store == nullptr) store = PlainStore;
  if (pack == nullptr || !ps_validate(pack, length) || !ps_is_mpeg2(pack)) return;
  ClockState& c = State;
  const uint64_t in = ps_scr_base(pack);
  const bool pending = NewBasePending.exchange(false, std::memory_order_relaxed);
  if (!c.started) {
    c.started = true;  // the first time base goes out as it is
  } else {
    const int64_t step = ClockStep(in, c.lastIn);
    if (pending || step < 0 || static_cast<uint64_t>(step) > kNewTimeBaseStep) {
      // Just after the last SCR sent, by the time that has passed since.
      const uint64_t us = nowUs > c.lastUs ? std::min<uint64_t>(nowUs - c.lastUs, 1000000) : 0;
      const uint64_t passed = us * kClockHz / 1000000;
      const uint64_t gap = std::clamp<uint64_t>(passed, 1, kNewTimeBaseStep);
      c.offset = (c.lastOut + gap - in) & kClockMask;
      c.audio.settling = c.video.settling = true;
      c.catchUpOpen = true;
    }
  }

  // One offset for the whole pack, and for the time base: the catch-up is
  // settled at its first timestamped pack, once, so that no stream moves
  // after it has started. A stream of the service before that is not in
  // this pack comes later, and is taken to start as far ahead of this
  // pack's SCR as it was ahead of its own last pack's.
  bool timestamped = false;
  ForEachTimestamped(
      pack, length, [&c, &timestamped](uint8_t* pes, size_t, uint8_t* first, size_t count) {
        StreamClock* s = ClassOf(pes_stream_id(pes));
        if (s == nullptr || !c.catchUpOpen) return;
        timestamped = true;
        uint64_t earliest, latest;
        ReadTimestamps(first, count, &earliest, &latest);
        c.offset = (c.offset + CatchUp(*s, (earliest + c.offset) & kClockMask)) & kClockMask;
      });
  if (timestamped) {
    for (StreamClock* s : {&c.audio, &c.video}) {
      bool here = false;
      ForEachTimestamped(pack, length, [&](uint8_t* pes, size_t, uint8_t*, size_t) {
        here = here || ClassOf(pes_stream_id(pes)) == s;
      });
      if (!here)
        c.offset = (c.offset + CatchUp(*s, (in + c.offset + s->lead) & kClockMask)) & kClockMask;
    }
    c.catchUpOpen = false;
  }
  const uint64_t offset = c.offset;
  const uint64_t out = (in + offset) & kClockMask;
  ForEachTimestamped(
      pack, length, [offset, out, store](uint8_t* pes, size_t room, uint8_t* first, size_t count) {
        uint64_t earliest, latest;
        ReadTimestamps(first, count, &earliest, &latest);
        // Offset 0 leaves every byte as it came.
        for (size_t i = 0; offset != 0 && i < count; ++i) {
          uint8_t* field = first + i * kPesTimestampSize;
          uint8_t moved[kPesTimestampSize];
          std::memcpy(moved, field, sizeof moved);
          pes_set_timestamp(moved, (pes_timestamp(field) + offset) & kClockMask);
          store(field, moved, sizeof moved);
        }
        const uint8_t id = pes_stream_id(pes);
        if (StreamClock* s = ClassOf(id))
          Remember(*s, (earliest + offset) & kClockMask, (latest + offset) & kClockMask,
                   pes_is_video(id) ? PicturesIn(pes, room) : 1, out);
      });
  if (offset != 0) {
    uint8_t header[kPsPackHeaderMin];
    std::memcpy(header, pack, sizeof header);
    ps_set_scr_base(header, out);
    store(pack + kScrAt, header + kScrAt, kScrSize);
  }
  c.lastIn = in;
  c.lastOut = out;
  c.lastUs = nowUs;
}

}  // namespace nimbus
