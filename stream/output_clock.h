// The one output clock. Every pack is rewritten in place once, before any
// consumer sees it: its SCR and every PTS and DTS move by one offset, so the
// clocks that leave the relayer (PCR, PTS and DTS of the transport stream,
// the packs sent over HTTP, XNS and UDP, and the RTP timestamps derived from
// them) run on without a jump when the service changes or the source loops.
//
// The rules:
// - A new time base starts at a channel change (NewTimeBase) and at a step of
//   the source's SCR backwards, or forwards by more than a second.
// - At the first pack of a new time base the offset is chosen so that the
//   output SCR continues just after the last one sent, by the time that has
//   passed since (at most a second).
// - The same offset applies to every stream of the service, so lip sync is
//   kept. At the first pack with a PTS or DTS after a new time base, the
//   offset moves forward if needed, so that every stream's timestamps start
//   after the last ones it sent: no player sees a stream's clock go back.
//   A stream that comes later is taken to start as far ahead of the SCR as
//   it was before. The offset then stays: a stream that has started never
//   moves, and one that comes later than that may start a little before
//   its last data.
// - All values are 33-bit clocks at 90 kHz and wrap at 2^33.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

constexpr uint64_t kClockWrap = uint64_t{1} << 33;
constexpr uint64_t kClockMask = kClockWrap - 1;
constexpr uint64_t kClockHz = 90000;
// A step of the source's clock beyond this starts a new time base.
constexpr uint64_t kNewTimeBaseStep = kClockHz;  // 1 s

// Distance from `earlier` forwards to `later` on the 33-bit clock.
inline uint64_t ClockDiff(uint64_t later, uint64_t earlier) {
  return (later - earlier) & kClockMask;
}
// later - earlier as a signed step, the shorter way round the clock.
inline int64_t ClockStep(uint64_t later, uint64_t earlier) {
  const uint64_t d = ClockDiff(later, earlier);
  return d >= kClockWrap / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(kClockWrap)
                             : static_cast<int64_t>(d);
}

// More than `interval` has passed from `since` to `now`: later by the plain
// numbers, or later across the wrap of the clock. A `since` of 0 stands for
// "never", as the resets leave it.
inline bool ClockPassed(uint64_t now, uint64_t since, uint64_t interval) {
  return since + interval < now ||
         (now < since && ClockStep(now, since) > static_cast<int64_t>(interval));
}

// The next pack starts a new time base. Any thread.
void NewTimeBase();
// Writes count rewritten bytes over the pack's own at `at`.
using FieldStore = void (*)(uint8_t* at, const uint8_t* bytes, size_t count);
// Rewrites the SCR and every PTS and DTS of the pack in place, by the
// output offset, each field through store (a pack in the ring is written
// in the ring's own words). A buffer that is not an MPEG-2 pack is left as
// it is. Only on the host's data thread.
void RetimePack(uint8_t* pack, size_t length, FieldStore store);
// The same, with the time of arrival given (microseconds of the monotonic
// clock), for tests; a null store writes plain bytes.
void RetimePackAt(uint8_t* pack, size_t length, uint64_t nowUs, FieldStore store = nullptr);
// Back to the state at load: the next pack passes unchanged. For tests.
void ResetOutputClock();

}  // namespace nimbus
