// Pack splitting and clock shifting of the host's channel player.
#include "host/app/pack_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace dvbcore {
namespace {

using Bytes = std::vector<uint8_t>;

// An MPEG-2 pack: SCR 90000, one video PES with PTS 93600 and DTS 90000,
// whose payload looks like a pack start code.
const Bytes kMpeg2Pack = {
    0x00, 0x00, 0x01, 0xBA,        // pack_start_code
    0x44,                          // '01', scr[32..30]=0, marker, scr[29..28]=0
    0x00,                          // scr[27..20]
    0x16,                          // scr[19..15]=2, marker, scr[14..13]=2
    0xFC,                          // scr[12..5]=252
    0x84,                          // scr[4..0]=16, marker, scr_ext[8..7]=0
    0x01,                          // scr_ext[6..0]=0, marker
    0x01, 0x89, 0xC3,              // program_mux_rate 25200, two markers
    0xF8,                          // reserved, pack_stuffing_length 0
    0x00, 0x00, 0x01, 0xE0,        // video stream 0
    0x00, 0x11,                    // PES_packet_length 17
    0x81,                          // '10', original
    0xC0,                          // PTS_DTS_flags '11'
    0x0A,                          // PES_header_data_length 10
    0x31, 0x00, 0x05, 0xDB, 0x41,  // PTS 93600
    0x11, 0x00, 0x05, 0xBF, 0x21,  // DTS 90000
    0x00, 0x00, 0x01, 0xBA,        // payload that mimics a pack start
};

// An MPEG-1 pack: SCR 90000, one audio packet with PTS 90000.
const Bytes kMpeg1Pack = {
    0x00, 0x00, 0x01, 0xBA,        // pack_start_code
    0x21, 0x00, 0x05, 0xBF, 0x21,  // '0010', SCR 90000 with markers
    0x80, 0x00, 0x01,              // marker, mux_rate, marker
    0x00, 0x00, 0x01, 0xC0,        // audio stream 0
    0x00, 0x08,                    // packet length 8
    0xFF,                          // stuffing byte
    0x21, 0x00, 0x05, 0xBF, 0x21,  // '0010' PTS 90000
    0xAA, 0xBB,                    // payload
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Bytes> Split(const Bytes& stream, size_t feedSize, uint64_t* dropped = nullptr) {
  PackSplitter splitter;
  std::vector<Bytes> packs;
  Bytes pack;
  for (size_t i = 0; i < stream.size(); i += feedSize) {
    splitter.Feed(stream.data() + i, std::min(feedSize, stream.size() - i));
    while (splitter.Next(pack, false)) packs.push_back(pack);
  }
  while (splitter.Next(pack, true)) packs.push_back(pack);
  if (dropped) *dropped = splitter.DroppedBytes();
  return packs;
}

TEST(PackTimes, ReadsScrPtsAndDtsOfBothPackForms) {
  const PackTimes two = ReadPackTimes(kMpeg2Pack.data(), kMpeg2Pack.size());
  EXPECT_TRUE(two.hasScr);
  EXPECT_EQ(two.scr, 90000u);
  EXPECT_TRUE(two.hasTimestamps);
  EXPECT_EQ(two.minTimestamp, 90000u);
  EXPECT_EQ(two.maxTimestamp, 93600u);

  const PackTimes one = ReadPackTimes(kMpeg1Pack.data(), kMpeg1Pack.size());
  EXPECT_EQ(one.scr, 90000u);
  EXPECT_EQ(one.minTimestamp, 90000u);
  EXPECT_EQ(one.maxTimestamp, 90000u);
}

TEST(PackTimes, ShiftMovesEveryClockAndKeepsTheOtherBits) {
  struct Case {
    uint64_t offset, scr, pts, dts;
  };
  const Case cases[] = {
      {3600, 93600, 97200, 93600},
      {kClockWrap - 10000, 80000, 83600, 80000},  // wraps at 2^33
      {(uint64_t{1} << 32) + 5, (uint64_t{1} << 32) + 90005, (uint64_t{1} << 32) + 93605,
       (uint64_t{1} << 32) + 90005},  // reaches the top bit
  };
  for (const Case& c : cases) {
    Bytes pack = kMpeg2Pack;
    ShiftPackTimes(pack.data(), pack.size(), c.offset);
    const PackTimes t = ReadPackTimes(pack.data(), pack.size());
    EXPECT_EQ(t.scr, c.scr) << c.offset;
    EXPECT_EQ(t.maxTimestamp, c.pts) << c.offset;
    EXPECT_EQ(t.minTimestamp, c.dts) << c.offset;
    // Only clock bits change: start codes, lengths, flags, payload stay.
    for (size_t i : {0, 1, 2, 3, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22, 33, 34, 35, 36})
      EXPECT_EQ(pack[i], kMpeg2Pack[i]) << "byte " << i << " offset " << c.offset;
    EXPECT_EQ(pack[9], kMpeg2Pack[9]);  // scr_ext and its marker
    // The way back gives the bytes we started from.
    ShiftPackTimes(pack.data(), pack.size(), kClockWrap - c.offset);
    EXPECT_EQ(pack, kMpeg2Pack) << c.offset;
  }
  Bytes one = kMpeg1Pack;
  ShiftPackTimes(one.data(), one.size(), 900);
  const PackTimes t = ReadPackTimes(one.data(), one.size());
  EXPECT_EQ(t.scr, 90900u);
  EXPECT_EQ(t.maxTimestamp, 90900u);
  EXPECT_EQ(one[24], 0xAA);
}

TEST(PackTimes, TruncatedPackReadsOnlyWhatIsThere) {
  // The PES header is cut inside the PTS: no timestamp may be read past it.
  const PackTimes t = ReadPackTimes(kMpeg2Pack.data(), 26);
  EXPECT_TRUE(t.hasScr);
  EXPECT_FALSE(t.hasTimestamps);
  EXPECT_FALSE(ReadPackTimes(kMpeg2Pack.data(), 10).hasScr);
  Bytes cut(kMpeg2Pack.begin(), kMpeg2Pack.begin() + 26);
  ShiftPackTimes(cut.data(), cut.size(), 3600);  // must stay inside the 26 bytes
  EXPECT_EQ(ReadPackTimes(cut.data(), cut.size()).scr, 93600u);
}

TEST(PackSplitter, CutsStreamsIntoPacks) {
  Bytes broken = kMpeg2Pack;
  broken[19] = 0x40;  // PES length 64: overruns the pack
  broken[35] = 0x02;  // and the payload no longer looks like a pack start
  // A pack whose four stuffing bytes look like a pack start, followed by a
  // packet whose length overruns any pack: the cut at the next pack start
  // still comes after the header.
  Bytes stuffed(kMpeg2Pack.begin(), kMpeg2Pack.begin() + 14);
  stuffed[13] = 0xFC;                                       // reserved, pack_stuffing_length 4
  stuffed.insert(stuffed.end(), {0x00, 0x00, 0x01, 0xBA,    // stuffing
                                 0x00, 0x00, 0x01, 0xBE,    // padding stream
                                 0xFF, 0xFF, 0xAA, 0xBB});  // length 65535, two bytes
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> packs;
    uint64_t dropped;
  };
  const Bytes endCode = {0x00, 0x00, 0x01, 0xB9};
  const Bytes garbage = {0x12, 0x00, 0x00, 0x01, 0x00, 0x34};
  const Case cases[] = {
      {"two packs", Join({kMpeg2Pack, kMpeg1Pack}), {kMpeg2Pack, kMpeg1Pack}, 0},
      {"garbage before", Join({garbage, kMpeg2Pack}), {kMpeg2Pack}, garbage.size()},
      {"end code dropped", Join({kMpeg2Pack, endCode}), {kMpeg2Pack}, 0},
      {"end code between", Join({kMpeg1Pack, endCode, kMpeg2Pack}), {kMpeg1Pack, kMpeg2Pack}, 0},
      {"not a program stream", garbage, {}, garbage.size()},
      {"empty", {}, {}, 0},
      {"lengths that overrun: cut at the next pack",
       Join({broken, kMpeg1Pack}),
       {broken, kMpeg1Pack},
       0},
      {"a pack start in the stuffing does not cut the header",
       Join({stuffed, kMpeg1Pack}),
       {stuffed, kMpeg1Pack},
       0},
  };
  for (const Case& c : cases) {
    for (size_t feed : {size_t{1}, size_t{5}, size_t{4096}}) {
      uint64_t dropped = 0;
      EXPECT_EQ(Split(c.stream, feed, &dropped), c.packs) << c.what << ", feed " << feed;
      EXPECT_EQ(dropped, c.dropped) << c.what << ", feed " << feed;
    }
  }
}

TEST(PackSplitter, DropsAPackThatOutgrowsTheLimit) {
  // A pack start followed by 70,000 bytes without any further start code.
  Bytes stream(14 + 70000, 0x55);
  std::copy(kMpeg2Pack.begin(), kMpeg2Pack.begin() + 14, stream.begin());
  stream = Join({stream, kMpeg1Pack});
  EXPECT_EQ(Split(stream, 8192), std::vector<Bytes>{kMpeg1Pack});
}

TEST(PassClocks, LoopLengthIsTheSpanOfTheTimestamps) {
  struct Case {
    const char* what;
    bool timestamps;
    std::vector<std::array<uint64_t, 3>> packs;  // scr, min ts, max ts
    uint64_t length;
  };
  const Case cases[] = {
      // The SCR spans 1 s and its last step, the timestamps less: the next
      // pass's timestamps follow these by a frame, so the sound and the
      // pictures run on without a gap (the SCR is held, see ScrHold).
      {"scr spans more",
       true,
       {{0, 3600, 7200}, {45000, 40000, 50000}, {90000, 50000, 60000}},
       60000},
      // Timestamps (reordered video) span more than the SCR: span plus a frame.
      {"timestamps span more", true, {{0, 30000, 30000}, {9000, 21000, 150000}}, 132600},
      {"one pack", true, {{5000, 9000, 9000}}, 3600},
      // No timestamps at all: the SCR's span and its last step.
      {"no timestamps", false, {{0, 0, 0}, {45000, 0, 0}, {90000, 0, 0}}, 135000},
  };
  for (const Case& c : cases) {
    PassClocks clocks;
    for (const auto& p : c.packs) clocks.Add(true, p[0], c.timestamps, p[1], p[2]);
    EXPECT_EQ(clocks.LoopLength(), c.length) << c.what;
  }
}

// The test card's join of two passes: the file's SCR runs from 0.003 s to
// 20.378 s, its timestamps from 0.500 s to 20.500 s, so the next pass
// (shifted by 20.04 s) starts with an SCR of 20.043 s. Its packs keep the
// last SCR until their own reaches it; then everything runs as it came.
TEST(ScrHold, TheNextPassWaitsForItsOwnScrWithoutGoingBack) {
  ScrHold hold;
  constexpr uint64_t kLast = 1834020;  // 20.378 s
  EXPECT_EQ(hold.Next(270), 270u);     // the first pass runs as it is
  EXPECT_EQ(hold.Next(kLast), kLast);
  hold.StartPass();
  struct Step {
    uint64_t in, out;
  } steps[] = {
      {1803870, kLast},  // 20.043 s: held
      {1820000, kLast},  // still behind
      {kLast, kLast},    // caught up: from here on as it comes
      {kLast + 900, kLast + 900},
  };
  for (const Step& s : steps) EXPECT_EQ(hold.Next(s.in), s.out) << s.in;
  // Once caught up, a step back of the source itself passes as it is.
  EXPECT_EQ(hold.Next(kLast - 9000), kLast - 9000);
}

TEST(ScrHold, StepsItDoesNotHold) {
  struct Case {
    const char* what;
    bool newPass;
    uint64_t last, next, out;
  } cases[] = {
      {"a step back within a pass", false, 900000, 890000, 890000},
      {"a new pass more than 2 s behind", true, 900000, 900000 - 180001, 900000 - 180001},
      {"a new pass 2 s behind", true, 900000, 900000 - 180000, 900000},
      {"a new pass ahead", true, 900000, 909000, 909000},
      {"a new pass across the wrap", true, 5, kClockWrap - 100, 5},
  };
  for (const Case& c : cases) {
    ScrHold hold;
    hold.Next(c.last);
    if (c.newPass) hold.StartPass();
    EXPECT_EQ(hold.Next(c.next), c.out) << c.what;
  }
}

// The SCR is written in place, in either pack format; nothing else changes.
TEST(SetPackScr, WritesTheScrOfBothFormats) {
  for (const Bytes& original : {kMpeg2Pack, kMpeg1Pack}) {
    Bytes pack = original;
    SetPackScr(pack.data(), pack.size(), 1834020);
    EXPECT_EQ(ReadPackTimes(pack.data(), pack.size()).scr, 1834020u);
    Bytes back = pack;
    SetPackScr(back.data(), back.size(), 90000);
    EXPECT_EQ(back, original);
  }
  Bytes notAPack = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00};
  const Bytes copy = notAPack;
  SetPackScr(notAPack.data(), notAPack.size(), 1234);
  EXPECT_EQ(notAPack, copy);
}

}  // namespace
}  // namespace dvbcore
