#include "host/app/jitter_pacer.h"

#include "host/app/pack_reader.h"

namespace dvbcore {

int64_t JitterPacer::Due(uint64_t scr, int64_t arrivalUs) {
  if (anchored_) {
    const uint64_t ahead = ClockDiff(scr, anchorScr_);
    // A step back of the clock shows as a distance of more than half the wrap.
    if (ahead < kClockWrap / 2) {
      const int64_t due = anchorUs_ + static_cast<int64_t>(ahead * 100 / 9);
      if (due >= arrivalUs - kMaxLateUs && due <= arrivalUs + delayUs_ + kMaxLeadUs) return due;
    }
    ++restarts_;
  }
  anchored_ = true;
  anchorUs_ = arrivalUs + delayUs_;
  anchorScr_ = scr;
  return anchorUs_;
}

}  // namespace dvbcore
