// The output clock: how a pack's SCR, PTS and DTS are moved at a channel
// change, a loop of the source, a step forwards and the wrap of the 33-bit
// clock, and that every stream of the service moves by the same offset.
#include "stream/output_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/saved_state.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Join;
using streamtest::PackHeader;

namespace {

constexpr uint64_t kMs = 90;  // ticks per millisecond

// A 5-byte PTS or DTS field with the given 4-bit prefix.
std::vector<uint8_t> Timestamp(uint8_t prefix, uint64_t ts) {
  return {static_cast<uint8_t>((prefix << 4) | ((ts >> 29) & 0x0E) | 1),
          static_cast<uint8_t>(ts >> 22), static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1),
          static_cast<uint8_t>(ts >> 7), static_cast<uint8_t>((ts << 1) | 1)};
}

// A PES with a PTS, and a DTS when dts is not ~0, and 20 payload bytes, or
// the payload given.
std::vector<uint8_t> TimedPes(uint8_t id, uint64_t pts, uint64_t dts = ~uint64_t{0},
                              std::vector<uint8_t> payload = std::vector<uint8_t>(20, 0xAB)) {
  const bool withDts = dts != ~uint64_t{0};
  const uint8_t optional = withDts ? 10 : 5;
  const size_t packetLength = 3 + optional + payload.size();
  std::vector<uint8_t> p = {0x00,    0x00,
                            0x01,    id,
                            0x00,    static_cast<uint8_t>(packetLength),
                            0x81,    static_cast<uint8_t>(withDts ? 0xC0 : 0x80),
                            optional};
  const auto first = Timestamp(withDts ? 3 : 2, pts);
  p.insert(p.end(), first.begin(), first.end());
  if (withDts) {
    const auto second = Timestamp(1, dts);
    p.insert(p.end(), second.begin(), second.end());
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct Out {
  uint64_t scr;
  std::vector<uint64_t> pts, dts;  // per PES of the pack, in order
};

class OutputClockTest : public ::testing::Test {
 protected:
  // Retimes the pack as if it came at `ms` milliseconds, and reads back its
  // clocks.
  Out Retime(std::vector<uint8_t> pack, uint64_t ms) {
    RetimePackAt(pack.data(), pack.size(), 1000000000 + ms * 1000);
    last_ = pack;
    Out out{ps_scr_base(pack.data()), {}, {}};
    size_t at = ps_pack_header_length(pack.data());
    while (at + 9 <= pack.size()) {
      const uint8_t* pes = pack.data() + at;
      const uint8_t flags = pes_pts_dts_flags(pes);
      if (flags & 2) out.pts.push_back(pes_timestamp(pes + 9));
      if (flags == 3) out.dts.push_back(pes_timestamp(pes + 14));
      at += 6 + pes_packet_length(pes);
    }
    return out;
  }
  std::vector<uint8_t> last_;
  fakehost::SavedState saved_;  // a fresh output clock before and after
};

TEST_F(OutputClockTest, TheFirstTimeBaseGoesOutAsItIs) {
  const auto pack = Join(PackHeader(123456, 15000), TimedPes(0xE0, 150000, 146400));
  Retime(pack, 0);
  EXPECT_EQ(last_, pack);
  // Steady packs of the same time base pass unchanged too.
  const auto next = Join(PackHeader(123456 + 40 * kMs, 15000), TimedPes(0xC0, 160000));
  Retime(next, 40);
  EXPECT_EQ(last_, next);
}

// At a change, a loop (a step back) and a step forwards of more than a
// second, the output SCR continues by the time that passed; the PTS and DTS
// of the pack move with it.
TEST_F(OutputClockTest, NewTimeBaseContinuesJustAfterTheLastSCR) {
  struct Case {
    const char* what;
    bool message;     // a channel change was reported
    uint64_t newScr;  // the source's SCR at the new time base
    bool rebased;
  } cases[] = {
      {"channel change", true, 300, true},
      {"channel change, clock forwards", true, 2000000, true},
      {"loop of the source", false, 300, true},
      {"step forwards of 5 s", false, 1000000 + 5000 * kMs, true},
      {"step forwards of 0.9 s", false, 1000000 + 900 * kMs, false},
      {"step back of 0.1 s", false, 1000000 - 100 * kMs, true},
  };
  for (const Case& c : cases) {
    ResetOutputClock();
    Retime(Join(PackHeader(1000000, 15000), TimedPes(0xE0, 1000000 + 500 * kMs)), 0);
    if (c.message) NewTimeBase();
    // The new time base's first pack comes 40 ms later.
    const Out out =
        Retime(Join(PackHeader(c.newScr, 15000), TimedPes(0xE0, c.newScr + 700 * kMs)), 40);
    const uint64_t expected = c.rebased ? 1000000 + 40 * kMs : c.newScr;
    EXPECT_EQ(out.scr, expected) << c.what;
    ASSERT_EQ(out.pts.size(), 1u) << c.what;
    EXPECT_EQ(out.pts[0], expected + 700 * kMs) << c.what;  // PTS - SCR kept
    // The offset stays for the packs that follow.
    const Out later = Retime(
        Join(PackHeader(c.newScr + 10 * kMs, 15000), TimedPes(0xC0, c.newScr + 500 * kMs)), 50);
    EXPECT_EQ(later.scr, expected + 10 * kMs) << c.what;
    EXPECT_EQ(later.pts[0], expected + 500 * kMs) << c.what;
  }
}

// The fields are rewritten in place, marker bits and prefixes kept, the SCR
// extension and the rest of the pack untouched.
TEST_F(OutputClockTest, RewrittenBytes) {
  Retime(Join(PackHeader(1000000, 15000), TimedPes(0xE0, 1045000, 1041400)), 0);
  NewTimeBase();
  auto pack = Join(PackHeader(300, 15000), TimedPes(0xE0, 48600, 45000));
  pack[9] = 0x55;  // SCR extension bits 6..0 and a marker, kept as they are
  const auto before = pack;
  Retime(pack, 40);
  // Offset: 1000000 + 3600 - 300 = 1003300.
  // SCR 1003600, PTS 1051900, DTS 1048300.
  std::vector<uint8_t> expected = before;
  const uint8_t scr[] = {0x44, 0x00, 0xF6, 0x82, 0x84};
  std::copy(std::begin(scr), std::end(scr), expected.begin() + 4);
  const uint8_t pts[] = {0x31, 0x00, 0x41, 0x19, 0xF9};
  const uint8_t dts[] = {0x11, 0x00, 0x3F, 0xFD, 0xD9};
  std::copy(std::begin(pts), std::end(pts), expected.begin() + 14 + 9);
  std::copy(std::begin(dts), std::end(dts), expected.begin() + 14 + 14);
  EXPECT_EQ(last_, expected);
}

// Both streams of the service move by one offset, so lip sync is kept; and
// when a stream's new timestamps would start before the ones it sent last,
// the offset moves forward until they come after, for every stream.
TEST_F(OutputClockTest, OneOffsetForEveryStreamThatNeverGoesBack) {
  // The old service: video presented up to 700 ms after its SCR, audio 300 ms.
  Retime(Join(Join(PackHeader(1000000, 15000),
                   TimedPes(0xE0, 1000000 + 700 * kMs, 1000000 + 660 * kMs)),
              TimedPes(0xC0, 1000000 + 300 * kMs)),
         0);
  Retime(Join(PackHeader(1000000 + 40 * kMs, 15000),
              TimedPes(0xE0, 1000000 + 740 * kMs, 1000000 + 700 * kMs)),
         40);
  NewTimeBase();
  // The new one presents 500 ms after its SCR: its video would start before
  // the old video ends (740 ms + one frame of 40 ms on).
  const Out first =
      Retime(Join(Join(PackHeader(300, 15000), TimedPes(0xE0, 300 + 540 * kMs, 300 + 500 * kMs)),
                  TimedPes(0xC0, 300 + 520 * kMs)),
             80);
  const uint64_t lastOut = 1000000 + 40 * kMs;
  // Without the catch-up the SCR would be lastOut + 40 ms and the video's
  // DTS 1000000 + 580 ms; it must reach 780 ms, so everything moves 200 ms
  // further.
  EXPECT_EQ(first.scr, lastOut + 40 * kMs + 200 * kMs);
  ASSERT_EQ(first.dts.size(), 1u);
  EXPECT_EQ(first.dts[0], 1000000 + 780 * kMs);
  // Audio in the same pack: the same offset.
  ASSERT_EQ(first.pts.size(), 2u);
  EXPECT_EQ(first.pts[1] - first.scr, 520 * kMs);
  // A later pack: the same offset, no more catch-up.
  const Out later =
      Retime(Join(PackHeader(300 + 40 * kMs, 15000), TimedPes(0xC0, 300 + 560 * kMs)), 120);
  EXPECT_EQ(later.scr, first.scr + 40 * kMs);
  EXPECT_EQ(later.pts[0], first.pts[1] + 40 * kMs);
}

// Whatever order the new service's streams come in, the offset is settled
// at the first timestamped pack and stays: a stream that has started never
// jumps, and the streams of that pack start after the last data they sent.
// Packs are 20 ms apart; "V" carries video, "A" audio, "-" neither.
TEST_F(OutputClockTest, NoStreamMovesOnceItHasStarted) {
  struct Case {
    const char* what;
    std::vector<const char*> packs;
  } cases[] = {
      // clang-format off
      {"video first", {"-", "V", "A", "V", "VA"}},
      {"audio first", {"A", "V", "A", "V"}},
      {"both in one pack", {"VA", "VA", "VA"}},
      {"audio never comes", {"V", "V", "V", "V"}},
      {"video never comes", {"A", "A", "A"}},
      // clang-format on
  };
  constexpr uint64_t kOld = 1000000;
  // The old service: video 700 ms after its SCR, audio 300 ms; both end one
  // unit (40 ms) after their last PES, at 780 ms and 380 ms.
  const uint64_t videoEnd = kOld + 780 * kMs, audioEnd = kOld + 380 * kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetOutputClock();
    for (uint64_t k = 0; k < 2; ++k) {
      const uint64_t scr = kOld + k * 40 * kMs;
      Retime(Join(Join(PackHeader(scr, 15000), TimedPes(0xE0, scr + 700 * kMs)),
                  TimedPes(0xC0, scr + 300 * kMs)),
             k * 40);
    }
    NewTimeBase();
    // The new one: video 500 ms after its SCR, audio 20 ms.
    bool settled = false;
    uint64_t offset = 0, lastScr = 0;
    bool videoSeen = false, audioSeen = false;
    for (size_t k = 0; k < c.packs.size(); ++k) {
      SCOPED_TRACE(k);
      const std::string kinds = c.packs[k];
      const uint64_t scr = 300 + k * 20 * kMs;
      std::vector<uint8_t> pack = PackHeader(scr, 15000);
      std::vector<uint64_t> in;
      for (char kind : kinds) {
        if (kind == '-') continue;
        in.push_back(scr + (kind == 'V' ? 500 : 20) * kMs);
        pack = Join(pack, TimedPes(kind == 'V' ? 0xE0 : 0xC0, in.back()));
      }
      const Out out = Retime(pack, 80 + k * 20);
      if (k > 0) {
        EXPECT_GT(ClockStep(out.scr, lastScr), 0);
      }
      lastScr = out.scr;
      ASSERT_EQ(out.pts.size(), in.size());
      if (in.empty()) continue;
      const bool firstTimestamped = !settled;
      if (!settled) offset = ClockDiff(out.scr, scr);
      settled = true;
      EXPECT_EQ(ClockDiff(out.scr, scr), offset) << "the SCR moved";
      size_t i = 0;
      for (char kind : kinds) {
        if (kind == '-') continue;
        EXPECT_EQ(ClockDiff(out.pts[i], in[i]), offset) << kind << " moved";
        bool& seen = kind == 'V' ? videoSeen : audioSeen;
        if (!seen && firstTimestamped) {
          EXPECT_GE(ClockStep(out.pts[i], kind == 'V' ? videoEnd : audioEnd), 0)
              << kind << " starts before its last data";
        }
        seen = true;
        ++i;
      }
    }
  }
}

// A PES may carry several small pictures after the one its timestamps
// belong to; a receiver counts them on by the frame duration, so the new
// time base's video starts after the last of them.
TEST_F(OutputClockTest, CatchUpCountsThePicturesOfTheLastPes) {
  const std::vector<uint8_t> fourPictures = {0, 0, 1, 0, 0x11, 0, 0, 1, 0, 0x22,
                                             0, 0, 1, 0, 0x33, 0, 0, 1, 0, 0x44};
  // One picture a PES first, 40 ms apart: the frame duration.
  Retime(Join(PackHeader(1000000, 15000), TimedPes(0xE0, 1000000 + 500 * kMs)), 0);
  Retime(Join(PackHeader(1000000 + 40 * kMs, 15000),
              TimedPes(0xE0, 1000000 + 540 * kMs, ~uint64_t{0}, {0, 0, 1, 0, 0x55})),
         40);
  // Then four pictures in one PES: the last is decoded at 580 + 3 x 40 ms.
  Retime(Join(PackHeader(1000000 + 80 * kMs, 15000),
              TimedPes(0xE0, 1000000 + 580 * kMs, ~uint64_t{0}, fourPictures)),
         80);
  NewTimeBase();
  const Out out = Retime(Join(PackHeader(300, 15000), TimedPes(0xE0, 300 + 100 * kMs)), 120);
  // After the last picture's 40 ms: 580 + 4 x 40 ms.
  EXPECT_EQ(out.pts[0], 1000000 + 740 * kMs);
  EXPECT_EQ(out.scr, 1000000 + 640 * kMs);
}

// The 33-bit clock wraps: a source that wraps is no step, and an output that
// wraps carries on from 0.
TEST_F(OutputClockTest, WrapOfThe33BitClock) {
  const uint64_t nearEnd = kClockWrap - 20 * kMs;
  Retime(Join(PackHeader(nearEnd, 15000), TimedPes(0xC0, nearEnd + 10 * kMs)), 0);
  // The source wraps 40 ms later: one piece of one time base.
  const Out wrapped = Retime(Join(PackHeader(20 * kMs, 15000), TimedPes(0xC0, 30 * kMs)), 40);
  EXPECT_EQ(wrapped.scr, 20 * kMs);
  EXPECT_EQ(wrapped.pts[0], 30 * kMs);
  // A change whose offset carries the output past the wrap.
  ResetOutputClock();
  Retime(Join(PackHeader(nearEnd, 15000), TimedPes(0xC0, nearEnd + 10 * kMs)), 0);
  NewTimeBase();
  const Out out = Retime(Join(PackHeader(5000000, 15000), TimedPes(0xC0, 5000000 + 90 * kMs)), 40);
  EXPECT_EQ(out.scr, 20 * kMs);  // nearEnd + 40 ms
  EXPECT_EQ(out.pts[0], 110 * kMs);
  EXPECT_EQ(ClockStep(out.scr, nearEnd), static_cast<int64_t>(40 * kMs));
}

// Buffers that are no MPEG-2 pack, and PES headers cut short, are left alone
// and read nothing outside.
TEST_F(OutputClockTest, MalformedPacksAreLeftAlone) {
  Retime(Join(PackHeader(1000000, 15000), TimedPes(0xC0, 1100000)), 0);
  NewTimeBase();
  auto cut = Join(PackHeader(300, 15000), TimedPes(0xE0, 48600, 45000));
  cut.resize(14 + 16);  // the DTS is not all there
  std::vector<uint8_t> block(cut);
  RetimePackAt(block.data(), block.size(), 2000000000);
  // The SCR moves, the PTS too, the cut DTS stays as it was.
  EXPECT_NE(std::vector<uint8_t>(block.begin(), block.begin() + 9),
            std::vector<uint8_t>(cut.begin(), cut.begin() + 9));
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 14 + 9, block.end()),
            std::vector<uint8_t>(cut.begin() + 14 + 9, cut.end()));
  std::vector<uint8_t> mpeg1 = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01,
                                0x00, 0x01, 0x80, 0x00, 0x01, 0x00, 0x00};
  const auto copy = mpeg1;
  RetimePackAt(mpeg1.data(), mpeg1.size(), 2000000000);
  EXPECT_EQ(mpeg1, copy);
}

}  // namespace
