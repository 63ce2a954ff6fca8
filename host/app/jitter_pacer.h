// When to hand on each pack of a live source: by the source's own clock (the
// SCR that the muxer derived from the source's timestamps), a fixed delay
// after the first pack arrived, so that bursts and gaps of the network are
// smoothed out as long as they are shorter than the delay.
#pragma once

#include <cstdint>

namespace dvbcore {

class JitterPacer {
 public:
  // A pack due this long after its arrival or further is taken as a clock
  // that jumped ahead, not as a burst (an HLS source arrives a few segments
  // at a time).
  static constexpr int64_t kMaxLeadUs = 60 * 1000000LL;
  // A pack this late means the buffer ran empty: the time line starts again,
  // with the full delay.
  static constexpr int64_t kMaxLateUs = 100000;

  explicit JitterPacer(int64_t delayUs) : delayUs_(delayUs) {}
  // The monotonic time (microseconds) to hand on a pack with this SCR that
  // arrived at arrivalUs. Packs come in SCR order.
  int64_t Due(uint64_t scr, int64_t arrivalUs);
  // Forgets the time line (a new source, or the same one opened again).
  void Reset() { anchored_ = false; }
  // Times the time line started again since construction.
  uint64_t Restarts() const { return restarts_; }

 private:
  int64_t delayUs_;
  bool anchored_ = false;
  int64_t anchorUs_ = 0;
  uint64_t anchorScr_ = 0;
  uint64_t restarts_ = 0;
};

}  // namespace dvbcore
