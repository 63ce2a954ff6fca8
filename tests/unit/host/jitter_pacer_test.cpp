// Pacing of live packs by the source's clock behind the jitter delay.
#include "host/app/jitter_pacer.h"

#include <gtest/gtest.h>

#include "host/app/pack_reader.h"

namespace dvbcore {
namespace {

constexpr int64_t kDelayUs = 1000000;
constexpr uint64_t kTicksPerMs = 90;

TEST(JitterPacer, BurstsGoOutByTheSourceClock) {
  JitterPacer pacer(kDelayUs);
  // A whole 6 s segment arrives within 10 ms (one pack every 40 ms of
  // clock); each is due by its clock, one delay after the first arrival.
  const uint64_t scr0 = 1000 * kTicksPerMs;
  for (int i = 0; i < 150; ++i) {
    const int64_t arrival = 5000000 + i * 66;
    EXPECT_EQ(pacer.Due(scr0 + i * 40 * kTicksPerMs, arrival), 6000000 + i * 40000) << i;
  }
  // The next segment comes before the first one has run out: same time line.
  EXPECT_EQ(pacer.Due(scr0 + 150 * 40 * kTicksPerMs, 10500000), 12000000);
  EXPECT_EQ(pacer.Restarts(), 0u);
}

TEST(JitterPacer, RestartsWhereTheTimeLineCannotHold) {
  constexpr uint64_t kNearWrap = kClockWrap - 90 * 50;  // 50 ms before the 33-bit clock wraps
  struct Case {
    const char* what;
    uint64_t base;          // the first pack has SCR base + 90000 and arrives at 0 us
    uint64_t secondScr;     // of the second pack, from base
    int64_t secondArrival;  // us
    int64_t due;            // of the second pack
    bool restarted;
  } cases[] = {
      {"on time", 0, 90000 + 90 * 500, 400000, 1500000, false},
      {"late within the delay", 0, 90000 + 90 * 500, 1500000, 1500000, false},
      {"late past the delay: the buffer ran empty", 0, 90000 + 90 * 500, 1700000, 2700000, true},
      {"clock steps back", 0, 9000, 40000, 1040000, true},
      {"clock jumps far ahead", 0, 90000 + 90 * 120000, 40000, 1040000, true},
      {"across the 33-bit wrap", kNearWrap, 90000 + 90 * 100, 50000, 1100000, false},
  };
  for (const Case& c : cases) {
    JitterPacer pacer(kDelayUs);
    EXPECT_EQ(pacer.Due((c.base + 90000) & (kClockWrap - 1), 0), kDelayUs) << c.what;
    EXPECT_EQ(pacer.Due((c.base + c.secondScr) & (kClockWrap - 1), c.secondArrival), c.due)
        << c.what;
    EXPECT_EQ(pacer.Restarts(), c.restarted ? 1u : 0u) << c.what;
  }
}

TEST(JitterPacer, ResetStartsAFreshTimeLine) {
  JitterPacer pacer(500000);
  EXPECT_EQ(pacer.Due(900000, 0), 500000);
  pacer.Reset();
  EXPECT_EQ(pacer.Due(900000 + 90 * 100, 3000000), 3500000);
  EXPECT_EQ(pacer.Restarts(), 0u);
}

}  // namespace
}  // namespace dvbcore
