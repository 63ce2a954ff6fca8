// The transport-stream remultiplexer: PAT and PMT byte for byte, PSI timing,
// how a PES is cut into packets, PCR, continuity and RTP timestamps.
#include <gtest/gtest.h>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "stream/ingest.h"
#include "stream/remux.h"
#include "stream/stream_state.h"
#include "stream/ts.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Capture;
using streamtest::Join;
using streamtest::PackHeader;
using streamtest::Pes;

namespace {

class RemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Reset();
    BuildCrcTable();
    if (TsPacketBuffer == nullptr) TsPacketBuffer = new uint8_t[kTsPacketSize];
    ServiceKind = 33;
    PcrPid = 34;
    AudioStreamType = 4;
    ProgramNumber = 2;
    PsiVersion = 2;
    CurrentNext = 1;
    LastPsiScr = 0;
    LastAudioScr = 0;
  }
  void TearDown() override { Settings.Reset(); }

  // Remuxes one pack and returns what was handed on. Unless a test looks
  // at PCR-only packets, the PCR clock is taken as just refreshed.
  std::vector<streamtest::Unit> Remux(const std::vector<uint8_t>& pack, uint64_t scr,
                                      bool pcrClock = false) {
    if (!pcrClock) LastPcrScr = scr;
    Capture capture;
    RemuxToTs(pack.data(), pack.size(), scr);
    return capture.units();
  }

  fakehost::SavedState saved_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Payload bytes a TS packet carries, by its adaptation field.
size_t PayloadSize(const std::vector<uint8_t>& p) {
  return ts_adaptation_field_control(p.data()) == 1 ? 184 : 183 - p[4];
}

TEST_F(RemuxTest, PatAndPmtOfTheWorkedExample) {
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 100)), 0);
  ASSERT_GE(units.size(), 3u);
  const auto& pat = units[0].bytes;
  const auto& pmt = units[1].bytes;
  ASSERT_EQ(pat.size(), 188u);
  ASSERT_EQ(pmt.size(), 188u);
  // Over RTP every packet of a pack is stamped with its sending time.
  EXPECT_EQ(units[0].clock.timestamp, 0u);
  EXPECT_EQ(units[1].clock.timestamp, 0u);

  // PAT: header, adaptation field of 166 stuffing-filled bytes, pointer, section.
  EXPECT_EQ(std::vector<uint8_t>(pat.begin(), pat.begin() + 6),
            Bytes({0x47, 0x40, 0x00, 0x30 | (PsiContinuity - 1) % 16, 166, 0x00}));
  for (size_t i = 6; i <= 170; ++i) ASSERT_EQ(pat[i], 0xFF) << i;
  EXPECT_EQ(pat[171], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(pat.begin() + 172, pat.end()),
            Bytes({0x00, 0xB0, 0x0D, 0x12, 0x34, 0xC5, 0x00, 0x00, 0x00, 0x02, 0xE0, 0x20, 0xA2,
                   0xFC, 0x74, 0x22}));

  // PMT with video and audio: adaptation field 156, the same counter value.
  EXPECT_EQ(std::vector<uint8_t>(pmt.begin(), pmt.begin() + 6),
            Bytes({0x47, 0x40, 0x20, pat[3], 156, 0x00}));
  for (size_t i = 6; i <= 160; ++i) ASSERT_EQ(pmt[i], 0xFF) << i;
  EXPECT_EQ(pmt[161], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 162, pmt.end()),
            Bytes({0x02, 0xB0, 0x17, 0x00, 0x02, 0xC5, 0x00, 0x00, 0xE0, 0x22, 0xF0, 0x00, 0x02,
                   0xE0, 0x22, 0xF0, 0x00, 0x04, 0xE0, 0x21, 0xF0, 0x00, 0xD3, 0xEF, 0x23, 0xE6}));
}

TEST_F(RemuxTest, PmtEntriesByServiceKindAndAudioOnly) {
  struct Case {
    uint8_t kind;
    uint32_t audioOnly;
    std::vector<uint8_t> entries;  // stream_type, PID, ES_info_length
  } cases[] = {
      {33, 0, Bytes({0x02, 0xE0, 0x22, 0xF0, 0x00, 0x04, 0xE0, 0x21, 0xF0, 0x00})},
      {33, 1, Bytes({0x04, 0xE0, 0x21, 0xF0, 0x00})},
      {32, 0, Bytes({0x02, 0xE0, 0x22, 0xF0, 0x00})},
      {32, 1, {}},
      {14, 0, Bytes({0x04, 0xE0, 0x21, 0xF0, 0x00})},
      {14, 1, Bytes({0x04, 0xE0, 0x21, 0xF0, 0x00})},
      {96, 0, {}},
  };
  for (const Case& c : cases) {
    ServiceKind = c.kind;
    Settings.AudioOnlyStream = c.audioOnly;
    LastPsiScr = 0;
    auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 100)), 0);
    ASSERT_GE(units.size(), 2u);
    const auto& pmt = units[1].bytes;
    const size_t k = c.entries.size();
    EXPECT_EQ(pmt[4], 166 - k) << int(c.kind);
    const uint8_t* section = pmt.data() + 172 - k;
    EXPECT_EQ(psi_section_length(section), 13 + k) << int(c.kind);
    EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 184 - k, pmt.begin() + 184), c.entries)
        << int(c.kind) << " audio only " << c.audioOnly;
    uint32_t crc = (uint32_t{pmt[184]} << 24) | (pmt[185] << 16) | (pmt[186] << 8) | pmt[187];
    EXPECT_EQ(SectionCrc(section), crc);
    // Audio only puts the PCR on the audio PID.
    if (c.audioOnly) {
      EXPECT_EQ(section[9], 33);
    }
  }
}

TEST_F(RemuxTest, PsiTiming) {
  struct Case {
    uint64_t first, second;
    bool psiWithSecond;
  } cases[] = {{0, 0, true}, {20000, 29000, false}, {20000, 29001, true}};
  for (const Case& c : cases) {
    LastPsiScr = 0;
    auto first = Remux(Join(PackHeader(c.first, 15000), Pes(0xC0, 10)), c.first);
    auto second = Remux(Join(PackHeader(c.second, 15000), Pes(0xC0, 10)), c.second);
    ASSERT_EQ(first.size(), 3u) << c.first;  // PAT, PMT, one packet
    EXPECT_EQ(ts_pid(first[0].bytes.data()), 0u);
    EXPECT_EQ(second.size(), c.psiWithSecond ? 3u : 1u) << c.first << " then " << c.second;
  }
}

TEST_F(RemuxTest, PesCutIntoPackets) {
  struct Case {
    size_t pesBytes;  // whole PES from 00 00 01 on
    uint8_t streamId;
    std::vector<size_t> chunks;
  } cases[] = {
      {500, 0xC0, {184, 184, 132}},  // audio, not on the PCR PID (34)
      {358, 0xE0, {176, 180, 2}},    // video on the PCR PID
      {184, 0xC0, {184}},
      {184, 0xE0, {176, 8}},
      {184 + 181, 0xC0, {184, 180, 1}},
      {184 + 182, 0xC0, {184, 180, 2}},
      {184 + 183, 0xC0, {184, 180, 3}},
  };
  for (const Case& c : cases) {
    LastPsiScr = 100000;  // no PSI for this pack
    const auto pes = Pes(c.streamId, c.pesBytes - 14);
    auto units = Remux(Join(PackHeader(100000, 15000), pes), 100000);
    std::vector<size_t> chunks;
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < units.size(); ++i) {
      const auto& p = units[i].bytes;
      ASSERT_EQ(p.size(), 188u);
      EXPECT_EQ(ts_unit_start(p.data()), i == 0);
      EXPECT_EQ(ts_pid(p.data()), c.streamId == 0xE0 ? 34u : 33u);
      const size_t n = PayloadSize(p);
      chunks.push_back(n);
      // Stuffing between the flags (or the PCR) and the payload.
      const size_t stuffFrom = (p[5] & 0x10) ? 12 : 6;
      if (ts_adaptation_field_control(p.data()) == 3) {
        for (size_t k = stuffFrom; k < 188 - n; ++k) ASSERT_EQ(p[k], 0xFF) << k;
      }
      carried.insert(carried.end(), p.end() - n, p.end());
    }
    EXPECT_EQ(chunks, c.chunks) << c.pesBytes;
    EXPECT_EQ(carried, pes) << c.pesBytes;
  }
}

TEST_F(RemuxTest, PcrCarriesTheScrBase) {
  LastPsiScr = 0x1FFFFFFFFull;
  const uint64_t scr = 0x12345678Bull;  // 33 bits, bit 0 set
  auto units = Remux(Join(PackHeader(scr, 15000), Pes(0xE0, 300)), scr);
  ASSERT_GE(units.size(), 1u);
  const auto& p = units[0].bytes;
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 3, p.begin() + 12),
            Bytes({0x30 | (p[3] & 0x0F), 7, 0x10,  // adaptation field with PCR_flag
                   int(scr >> 25) & 0xFF, int(scr >> 17) & 0xFF, int(scr >> 9) & 0xFF,
                   int(scr >> 1) & 0xFF, 0x80, 0x00}));
}

TEST_F(RemuxTest, PcrOnlyPacketKeepsThePcrWithin50Ms) {
  LastPsiScr = 0x1FFFFFFFFull;
  // A video PES on the PCR PID carries its own PCR.
  auto units = Remux(Join(PackHeader(10000, 15000), Pes(0xE0, 400)), 10000, true);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(LastPcrScr, 10000u);
  const uint8_t videoCounter = ts_continuity_counter(units.back().bytes.data());
  struct Case {
    uint64_t scr;
    bool pcrPacket;
  } cases[] = {{14499, false}, {14500, true}, {18999, false}, {19000, true}, {100, true}};
  for (const Case& c : cases) {
    units = Remux(Join(PackHeader(c.scr, 15000), Pes(0xC0, 100)), c.scr, true);
    ASSERT_EQ(units.size(), c.pcrPacket ? 2u : 1u) << c.scr;
    if (!c.pcrPacket) continue;
    const auto& p = units[0].bytes;
    EXPECT_EQ(ts_pid(p.data()), 34u);
    EXPECT_FALSE(ts_unit_start(p.data()));
    EXPECT_EQ(ts_adaptation_field_control(p.data()), 2);  // adaptation field only
    EXPECT_EQ(ts_continuity_counter(p.data()), videoCounter);  // not advanced
    EXPECT_EQ(p[4], 183);
    EXPECT_EQ(p[5], 0x10);
    EXPECT_EQ(p[9], static_cast<uint8_t>(c.scr >> 1));
    for (size_t k = 12; k < 188; ++k) ASSERT_EQ(p[k], 0xFF);
    EXPECT_EQ(units[0].clock.timestamp, static_cast<uint32_t>(c.scr));
  }
}

TEST_F(RemuxTest, ContinuityRunsOnAcrossFilterStarts) {
  fakehost::Reset();
  LastPsiScr = 0x1FFFFFFFFull;
  auto before = Remux(Join(PackHeader(1000, 15000), Pes(0xC0, 400)), 1000);
  ASSERT_EQ(before.size(), 3u);
  const uint8_t last = ts_continuity_counter(before.back().bytes.data());
  const uint8_t psi = PsiContinuity;
  const uint8_t version = PsiVersion;
  StartDataFilter();
  StopDataFilter();
  EXPECT_EQ(PsiVersion, uint8_t(version + 1));
  // LastPsiScr is 0 after a start: PSI goes out again, with the counter run on.
  auto after = Remux(Join(PackHeader(20000, 15000), Pes(0xBD, 10)), 20000);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(ts_continuity_counter(after[0].bytes.data()), psi % 16);
  // Private stream 1 shares the audio PID and its counter.
  EXPECT_EQ(ts_pid(after[2].bytes.data()), 33u);
  EXPECT_EQ(ts_continuity_counter(after[2].bytes.data()), (last + 1) % 16);
}

// RTP timestamps of TS over RTP: the sending time, taken from the pack clock
// (RFC 2250 2), the same for PSI, PCR and payload packets of one pack, at
// 90 kHz whatever the payload size; the low 32 bits of the 33-bit clock.
TEST_F(RemuxTest, TimestampIsThePackClock) {
  struct Case {
    uint64_t scr;
    size_t payload;
    uint32_t timestamp;
  } cases[] = {
      {13600, 186, 13600},
      {13600 + 3600, 1000, 17200},
      {20000, 0, 20000},
      {0x1FFFFFF00ull, 400, 0xFFFFFF00u},  // past 2^32: the low 32 bits
  };
  for (const Case& c : cases) {
    LastPsiScr = c.scr;  // no PSI
    auto units = Remux(Join(PackHeader(c.scr, 15000), Pes(0xC0, c.payload)), c.scr);
    ASSERT_FALSE(units.empty()) << c.scr;
    for (const auto& u : units) {
      EXPECT_EQ(u.clock.timestamp, c.timestamp) << c.scr;
      EXPECT_EQ(u.clock.reference, c.timestamp) << c.scr;
      EXPECT_EQ(u.clock.rate, 90000u);
    }
    EXPECT_EQ(LastAudioScr, c.scr);
  }
}

TEST_F(RemuxTest, AudioOnlyDropsVideoButSendsPsi) {
  Settings.AudioOnlyStream = 1;
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xE0, 500)), 0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(ts_pid(units[1].bytes.data()), 32u);
  EXPECT_EQ(PcrPid, 33u);
}

TEST_F(RemuxTest, TablesAreNotCurrentDuringAChannelChange) {
  fakehost::Reset();
  HostEventCallback(0, kChannelChangeBegin, 0);
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[177], 0xC4);       // version 2, current_next 0
  EXPECT_EQ(units[1].bytes[177 - 10], 0xC4);
  // The end re-reads the table and starts a new version and program.
  fakehost::SetChannels({fakehost::Channel{"Card"}}, 0);
  HostEventCallback(0, kChannelChangeEnd, 0);
  units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[177], 0xC7);       // version 3, current
  EXPECT_EQ(units[0].bytes[181], 3);          // program 3
}

TEST_F(RemuxTest, ProgramNumberIsBigEndianInBothTables) {
  ProgramNumber = 0x0123;
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[180], 0x01);
  EXPECT_EQ(units[0].bytes[181], 0x23);
  EXPECT_EQ(units[1].bytes[172 - 10 + 3], 0x01);
  EXPECT_EQ(units[1].bytes[172 - 10 + 4], 0x23);
}

TEST_F(RemuxTest, MalformedPacksSendNothingAndReadNothingOutside) {
  const auto good = Join(PackHeader(0, 15000), Pes(0xC0, 100));
  // Each case lives in a heap block of its exact size, so that a read past
  // the end shows under the address sanitizer.
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
  } cases[] = {
      {"shorter than a pack header", std::vector<uint8_t>(good.begin(), good.begin() + 13)},
      {"stuffing past the end", [] {
         auto p = PackHeader(0, 15000);
         p[13] = 0xFF;  // 7 stuffing bytes that are not there
         return p;
       }()},
      {"skipped packet past the end",
       Join(PackHeader(0, 15000), {0x00, 0x00, 0x01, 0xBB, 0x10, 0x00, 0x01})},
      {"second pack header as first packet", Join(PackHeader(0, 15000), PackHeader(0, 15000))},
      {"PES header cut", Join(PackHeader(0, 15000), {0x00, 0x00, 0x01, 0xC0, 0x00, 0x20, 0x81})},
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.pack.size()]);
    std::memcpy(block.get(), c.pack.data(), c.pack.size());
    Capture capture;
    RemuxToTs(block.get(), c.pack.size(), 0);
    EXPECT_TRUE(capture.units().empty()) << c.what;
  }
}

TEST_F(RemuxTest, PesReachingPastThePackCarriesTheBytesPresent) {
  LastPsiScr = 0x1FFFFFFFFull;
  // PES_packet_length claims 1000 more bytes than the pack holds.
  const auto pes = Pes(0xC0, 300, 5, 1000);
  const auto pack = Join(PackHeader(5000, 15000), pes);
  std::unique_ptr<uint8_t[]> block(new uint8_t[pack.size()]);
  std::memcpy(block.get(), pack.data(), pack.size());
  Capture capture;
  RemuxToTs(block.get(), pack.size(), 5000);
  std::vector<uint8_t> carried;
  for (const auto& u : capture.units())
    carried.insert(carried.end(), u.bytes.end() - PayloadSize(u.bytes), u.bytes.end());
  EXPECT_EQ(carried, pes);
}

}  // namespace
