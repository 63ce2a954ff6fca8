// The transport-stream remultiplexer: PAT and PMT byte for byte, PSI timing,
// how a PES is cut into packets, PCR, continuity and RTP timestamps.
#include "stream/remux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "stream/codec.h"
#include "stream/ingest.h"
#include "stream/output_clock.h"
#include "stream/pes.h"
#include "stream/psi.h"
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
    ServiceKind.Store(Service::kAudioVideo);
    PcrPid.Store(34);
    AudioStreamType.Store(static_cast<uint8_t>(StreamType::kMpeg2Audio));
    AudioIsAc3.Store(0);
    ProgramNumber.Store(2);
    PsiVersion.Store(2);
    CurrentNext.Store(1);
    LastPsiScr.Store(0);
    LastAudioScr.Store(0);
    OpenVideoPes.Store(kNoOpenPes);
    DeclaredVersion.Store(kNoOpenPes);
    ForgetCodecs();
  }
  void TearDown() override {
    Settings.Reset();
    ForgetCodecs();
  }

  // Remuxes one pack and returns what was handed on. Unless a test looks
  // at PCR-only packets, the PCR clock is taken as just refreshed.
  std::vector<streamtest::Unit> Remux(const std::vector<uint8_t>& pack, uint64_t scr,
                                      bool pcrClock = false) {
    if (!pcrClock) {
      LastPcrScr.Store(scr);
      LastPcrPid.Store(Settings.AudioOnlyStream.Load() ? Settings.AUDIO_PID.Load() : PcrPid.Load());
    }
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

// Where the sections start in the packets of a pack's PAT and of a PMT with
// a video and an audio entry: after the 4-byte header, the stuffed
// adaptation field and the pointer_field; each packet ends with its section.
constexpr size_t kPatSectionAt = 188 - 16;
constexpr size_t kPmtSectionAt = 188 - 26;

// Payload bytes a TS packet carries, by its adaptation field.
size_t PayloadSize(const std::vector<uint8_t>& p) {
  return ts_afc(p.data()) == 1 ? 184 : 183 - p[4];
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
            Bytes({
                0x47,                                    // sync byte
                0x40, 0x00,                              // payload_unit_start, PID 0
                0x30 | (PsiContinuity.Load() - 1) % 16,  // adaptation and payload, counter
                166,                                     // adaptation_field_length
                0x00,                                    // no flags; stuffing follows
            }));
  for (size_t i = 6; i <= 170; ++i) ASSERT_EQ(pat[i], 0xFF) << i;
  EXPECT_EQ(pat[171], 0x00);  // pointer_field
  EXPECT_EQ(std::vector<uint8_t>(pat.begin() + 172, pat.end()),
            Bytes({
                0x00,                    // table_id: PAT
                0xB0, 0x0D,              // section_syntax_indicator, section_length 13
                0x12, 0x34,              // transport_stream_id 0x1234
                0xC5,                    // version 2, current_next 1
                0x00, 0x00,              // section_number, last_section_number
                0x00, 0x02,              // program_number 2
                0xE0, 0x20,              // program_map_PID 32
                0xA2, 0xFC, 0x74, 0x22,  // CRC_32
            }));

  // PMT with video and audio: adaptation field 156, the same counter value.
  EXPECT_EQ(std::vector<uint8_t>(pmt.begin(), pmt.begin() + 6),
            Bytes({
                0x47,        // sync byte
                0x40, 0x20,  // payload_unit_start, PID 32
                pat[3],      // adaptation and payload, the PAT's counter value
                156,         // adaptation_field_length
                0x00,        // no flags; stuffing follows
            }));
  for (size_t i = 6; i <= 160; ++i) ASSERT_EQ(pmt[i], 0xFF) << i;
  EXPECT_EQ(pmt[161], 0x00);  // pointer_field
  EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 162, pmt.end()),
            Bytes({
                0x02,                          // table_id: PMT
                0xB0, 0x17,                    // section_syntax_indicator, section_length 23
                0x00, 0x02,                    // program_number 2
                0xC5,                          // version 2, current_next 1
                0x00, 0x00,                    // section_number, last_section_number
                0xE0, 0x22,                    // PCR_PID 34
                0xF0, 0x00,                    // program_info_length 0
                0x02, 0xE0, 0x22, 0xF0, 0x00,  // MPEG-2 video on 34, ES_info_length 0
                0x04, 0xE0, 0x21, 0xF0, 0x00,  // MPEG-2 audio on 33, ES_info_length 0
                0xD3, 0xEF, 0x23, 0xE6,        // CRC_32
            }));
}

TEST_F(RemuxTest, PmtEntriesByServiceKindAndAudioOnly) {
  // Each entry: stream_type, reserved and elementary_PID, reserved and
  // ES_info_length 0.
  const std::vector<uint8_t> video = {0x02, 0xE0, 0x22, 0xF0, 0x00};  // MPEG-2 video on 34
  const std::vector<uint8_t> audio = {0x04, 0xE0, 0x21, 0xF0, 0x00};  // MPEG-2 audio on 33
  struct Case {
    Service kind;
    uint32_t audioOnly;
    std::vector<uint8_t> entries;
  } cases[] = {
      {Service::kAudioVideo, 0, Join(video, audio)},
      {Service::kAudioVideo, 1, audio},
      {Service::kVideoOnly, 0, video},
      {Service::kVideoOnly, 1, {}},
      {Service::kAudioOnly, 0, audio},
      {Service::kAudioOnly, 1, audio},
      {Service::kUnset, 0, {}},
  };
  for (const Case& c : cases) {
    ServiceKind.Store(c.kind);
    Settings.AudioOnlyStream.Store(c.audioOnly);
    LastPsiScr.Store(0);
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
    // Due 65 ms after the PCR before the last tables, so that with PCRs at
    // most 35 ms apart no two tables are more than 100 ms apart.
  } cases[] = {{0, 0, true}, {20000, 25850, false}, {20000, 25851, true}};
  for (const Case& c : cases) {
    LastPsiScr.Store(0);
    auto first = Remux(Join(PackHeader(c.first, 15000), Pes(0xC0, 10)), c.first);
    auto second = Remux(Join(PackHeader(c.second, 15000), Pes(0xC0, 10)), c.second);
    // PAT, PMT, a PCR-only packet right after them (the audio packet carries
    // none), one packet.
    ASSERT_EQ(first.size(), 4u) << c.first;
    EXPECT_EQ(ts_pid(first[0].bytes.data()), 0u);
    EXPECT_EQ(ts_pid(first[2].bytes.data()), 34u);
    EXPECT_EQ(ts_afc(first[2].bytes.data()), kTsAdaptationOnly);
    EXPECT_EQ(second.size(), c.psiWithSecond ? 4u : 1u) << c.first << " then " << c.second;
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
    LastPsiScr.Store(100000);  // no PSI for this pack
    const auto pes = Pes(c.streamId, c.pesBytes - 14);
    auto units = Remux(Join(PackHeader(100000, 15000), pes), 100000);
    std::vector<size_t> chunks;
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < units.size(); ++i) {
      const auto& p = units[i].bytes;
      ASSERT_EQ(p.size(), 188u);
      EXPECT_EQ(ts_unitstart(p.data()), i == 0);
      EXPECT_EQ(ts_pid(p.data()), c.streamId == 0xE0 ? 34u : 33u);
      const size_t n = PayloadSize(p);
      chunks.push_back(n);
      // Stuffing between the flags (or the PCR) and the payload.
      const size_t stuffFrom = (p[5] & 0x10) ? 12 : 6;
      if (ts_afc(p.data()) == 3) {
        for (size_t k = stuffFrom; k < 188 - n; ++k) ASSERT_EQ(p[k], 0xFF) << k;
      }
      carried.insert(carried.end(), p.end() - n, p.end());
    }
    EXPECT_EQ(chunks, c.chunks) << c.pesBytes;
    // Video declares no length: later packs may continue its PES.
    auto expected = pes;
    if (c.streamId == 0xE0) pes_set_packet_length(expected.data(), 0);
    EXPECT_EQ(carried, expected) << c.pesBytes;
  }
}

// A pack's video PES with no timestamp continues the PES before it: no
// unit start, no header, only its payload. Not after a new table version,
// not for audio, and not when it holds another optional field.
TEST_F(RemuxTest, VideoWithoutTimestampContinuesThePesBefore) {
  struct Case {
    const char* what;
    uint8_t streamId;
    uint8_t flags;  // byte 7 of the second PES
    bool newVersion;
    bool continues;
  } cases[] = {
      {"video, no optional field", 0xE0, 0x00, false, true},
      {"audio", 0xC0, 0x00, false, false},
      {"video with ES_rate", 0xE0, 0x10, false, false},
      {"video after a channel change", 0xE0, 0x00, true, false},
  };
  for (const Case& c : cases) {
    LastPsiScr.Store(9000);  // no PSI
    Remux(Join(PackHeader(9000, 15000), Pes(c.streamId, 300)), 9000);
    if (c.newVersion) PsiVersion.Add(1);
    auto second = Pes(c.streamId, 200, 0);  // no PTS
    second[7] = c.flags;
    LastPsiScr.Store(9900);
    auto units = Remux(Join(PackHeader(9900, 15000), second), 9900);
    ASSERT_FALSE(units.empty()) << c.what;
    const uint8_t* p = units[0].bytes.data();
    EXPECT_EQ(ts_unitstart(p), !c.continues) << c.what;
    std::vector<uint8_t> carried;
    for (const auto& u : units)
      carried.insert(carried.end(), u.bytes.end() - PayloadSize(u.bytes), u.bytes.end());
    auto expected = c.continues ? std::vector<uint8_t>(second.begin() + 9, second.end()) : second;
    if (!c.continues && c.streamId == 0xE0) pes_set_packet_length(expected.data(), 0);
    EXPECT_EQ(carried, expected) << c.what;
  }
}

TEST_F(RemuxTest, PcrCarriesTheScrBase) {
  LastPsiScr.Store(0x1FFFFFFFFull);
  const uint64_t scr = 0x12345678Bull;  // 33 bits, bit 0 set
  auto units = Remux(Join(PackHeader(scr, 15000), Pes(0xE0, 300)), scr);
  ASSERT_GE(units.size(), 1u);
  const auto& p = units[0].bytes;
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 3, p.begin() + 12),
            Bytes({
                0x30 | (p[3] & 0x0F),  // adaptation and payload, counter
                7,                     // adaptation_field_length
                0x10,                  // PCR_flag
                int(scr >> 25) & 0xFF, int(scr >> 17) & 0xFF, int(scr >> 9) & 0xFF,
                int(scr >> 1) & 0xFF,  // program_clock_reference_base, bits 32 to 1
                0x80,                  // base bit 0 (set), reserved 0, extension high bit 0
                0x00,                  // program_clock_reference_extension 0
            }));
}

// Every PCR in what was sent: its PID, base, discontinuity_indicator, and
// whether it came in a PCR-only packet.
struct SentPcr {
  uint32_t pid;
  uint64_t base;
  bool discontinuity;
  bool alone;
};
std::vector<SentPcr> Pcrs(const std::vector<streamtest::Unit>& units) {
  std::vector<SentPcr> pcrs;
  for (const auto& u : units) {
    const uint8_t* p = u.bytes.data();
    if ((ts_afc(p) & 2) == 0 || tsaf_length(p) == 0 || !tsaf_pcr_flag(p)) continue;
    pcrs.push_back({ts_pid(p), tsaf_pcr_base(p), tsaf_discontinuity(p), ts_afc(p) == 2});
  }
  return pcrs;
}

TEST_F(RemuxTest, PcrOnlyPacketBytes) {
  LastPcrPid.Store(kNoPcrPid);  // no PCR sent yet
  LastPsiScr.Store(10000);
  // A video PES on the PCR PID carries its own PCR.
  auto units = Remux(Join(PackHeader(10000, 15000), Pes(0xE0, 400)), 10000, true);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(LastPcrScr.Load(), 10000u);
  const uint8_t videoCounter = ts_cc(units.back().bytes.data());
  // An audio pack 30 ms later gets a PCR-only packet on the video PID.
  LastPsiScr.Store(12700);
  units = Remux(Join(PackHeader(12700, 15000), Pes(0xC0, 100)), 12700, true);
  ASSERT_EQ(units.size(), 2u);
  const auto& p = units[0].bytes;
  // clang-format off
  std::vector<uint8_t> expected = {
      0x47,                                       // sync byte
      0x00, 0x22,                                 // no unit start, PID 34
      static_cast<uint8_t>(0x20 | videoCounter),  // adaptation field only; counter kept
      183,                                        // adaptation_field_length: the whole rest
      0x10,                                       // PCR_flag
      0x00, 0x00, 0x18, 0xCE,                     // PCR base 12700, bits 32 to 1
      0x00,                                       // base bit 0, reserved, extension high bit
      0x00,                                       // PCR extension 0
  };
  // clang-format on
  expected.resize(188, 0xFF);  // stuffing
  EXPECT_EQ(p, expected);
  EXPECT_EQ(units[0].clock.timestamp, 12700u);
}

// PCRs at most 35 ms apart on the services the sample channels cover, at
// the spacing of their packs: PCR-only packets fill every longer gap, each
// repeating the continuity counter of the PID's last packet.
TEST_F(RemuxTest, PcrIntervals) {
  struct Pack {
    uint8_t streamId;
    uint64_t scr;
  };
  struct Case {
    const char* what;
    Service kind;
    uint32_t pcrPid;
    std::vector<Pack> packs;
  } cases[] = {
      // Video and audio, packs of audio 96 ms apart between video.
      {"video and AC-3",
       Service::kAudioVideo,
       34,
       {{0xE0, 100000},
        {0xBD, 101000},
        {0xBD, 109640},
        {0xE0, 110000},
        {0xBD, 118280},
        {0xBD, 126920},
        {0xE0, 160000}}},
      // Audio alone: packs 96 ms apart, each with its own PCR.
      {"audio only",
       Service::kAudioOnly,
       33,
       {{0xC0, 100000}, {0xC0, 108640}, {0xC0, 117280}, {0xC0, 125920}}},
      // Video alone, packs 124 ms apart; then the 466 ms gap at the start of a
      // sample's pass.
      {"video only",
       Service::kVideoOnly,
       34,
       {{0xE0, 100000}, {0xE0, 111200}, {0xE0, 122400}, {0xE0, 164395}}},
      // Across the wrap of the 33-bit clock.
      {"wrap",
       Service::kAudioVideo,
       34,
       {{0xE0, 0x1FFFFF000ull}, {0xC0, 0x1FFFFFF00ull}, {0xE0, 0x2000ull}}},
  };
  for (const Case& c : cases) {
    ServiceKind.Store(c.kind);
    PcrPid.Store(c.pcrPid);
    LastPcrPid.Store(kNoPcrPid);
    std::vector<streamtest::Unit> all;
    for (const Pack& k : c.packs) {
      LastPsiScr.Store(k.scr);  // no tables here
      auto units = Remux(Join(PackHeader(k.scr, 15000), Pes(k.streamId, 1000)), k.scr, true);
      all.insert(all.end(), units.begin(), units.end());
    }
    const auto pcrs = Pcrs(all);
    ASSERT_GE(pcrs.size(), 2u) << c.what;
    for (size_t i = 1; i < pcrs.size(); ++i) {
      EXPECT_EQ(pcrs[i].pid, c.pcrPid) << c.what;
      EXPECT_FALSE(pcrs[i].discontinuity) << c.what;
      const uint64_t step = ClockDiff(pcrs[i].base, pcrs[i - 1].base);
      EXPECT_GT(step, 0u) << c.what << " at " << i;
      EXPECT_LE(step, 3150u) << c.what << " at " << i;
    }
    // The PCR ends at the last pack's SCR.
    EXPECT_EQ(pcrs.back().base, c.packs.back().scr) << c.what;
    // Continuity: a packet without payload repeats its PID's last counter.
    std::map<uint32_t, int> last;
    for (const auto& u : all) {
      const uint8_t* p = u.bytes.data();
      const uint32_t pid = ts_pid(p);
      const bool payload = (ts_afc(p) & 1) != 0;
      if (last.count(pid)) {
        EXPECT_EQ(ts_cc(p), payload ? (last[pid] + 1) % 16 : last[pid]) << c.what;
      }
      last[pid] = ts_cc(p);
    }
  }
}

// PAT and PMT at most 100 ms apart on the PCR time line, however far apart
// the packs are. A packet's time is interpolated between the PCRs before and
// after it by its place in the stream, as a receiver's clock (and the
// interop suite's checker) reads it.
TEST_F(RemuxTest, TablesAtMost100MsApart) {
  struct Case {
    const char* what;
    Service kind;
    uint32_t pcrPid;
    uint8_t streamId;
    std::vector<uint64_t> scrs;
  } cases[] = {
      {"video only, 124 ms apart, then 466 ms",
       Service::kVideoOnly,
       34,
       0xE0,
       {100000, 111200, 122400, 164394}},
      {"audio only, 96 ms apart",
       Service::kAudioOnly,
       33,
       0xC0,
       {100000, 108640, 117280, 125920, 134560}},
      // Tables sent after a PCR-only packet counted late, those before a
      // pack's PCR early: 114 ms apart.
      {"video 32 ms apart, then 128 ms",
       Service::kVideoOnly,
       34,
       0xE0,
       {100000, 102880, 105760, 108640, 120160, 123040, 125920, 128800, 131680}},
      {"audio only, 600 ms apart", Service::kAudioOnly, 33, 0xC0, {100000, 154000, 208000}},
      {"audio on a video service, 20 ms apart",
       Service::kAudioVideo,
       34,
       0xC0,
       {100000, 101800, 103600, 105400, 107200, 109000, 110800, 112600, 114400, 116200, 118000,
        119800, 121600}},
  };
  for (const Case& c : cases) {
    ServiceKind.Store(c.kind);
    PcrPid.Store(c.pcrPid);
    LastPcrPid.Store(kNoPcrPid);
    LastPsiScr.Store(c.scrs.front());
    std::vector<std::pair<size_t, uint64_t>> pcrs;  // packet index, PCR
    std::vector<size_t> tables;
    size_t index = 0;
    for (uint64_t scr : c.scrs) {
      for (const auto& u : Remux(Join(PackHeader(scr, 15000), Pes(c.streamId, 1000)), scr, true)) {
        const uint8_t* p = u.bytes.data();
        if ((ts_afc(p) & 2) != 0 && tsaf_length(p) != 0 && tsaf_pcr_flag(p))
          pcrs.push_back({index, tsaf_pcr_base(p)});
        if (ts_pid(p) == 0) tables.push_back(index);
        ++index;
      }
    }
    std::vector<double> times;  // of the tables with a PCR on each side
    for (size_t t : tables) {
      auto after = std::find_if(pcrs.begin(), pcrs.end(), [t](auto& q) { return q.first > t; });
      if (after == pcrs.begin() || after == pcrs.end()) continue;
      auto before = after - 1;
      times.push_back(double(before->second) + double(after->second - before->second) *
                                                   double(t - before->first) /
                                                   double(after->first - before->first));
    }
    ASSERT_GE(times.size(), 2u) << c.what;
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_LE(times[i] - times[i - 1], 9000.0) << c.what << " at " << i;
      // Not with every PCR-only packet (35 ms apart): about 65 ms or more.
      EXPECT_GE(times[i] - times[i - 1], 3600.0) << c.what << " at " << i;
    }
    EXPECT_LE(double(c.scrs.back()) - times.back(), 9000.0) << c.what;
  }
}

// A PCR that cannot follow the last one carries discontinuity_indicator and
// nothing fills the gap: a step back, a step too large to fill, a new PCR
// PID.
TEST_F(RemuxTest, PcrStepsCarryTheDiscontinuityIndicator) {
  struct Case {
    const char* what;
    uint32_t pcrPidBefore, pcrPidAfter;
    uint64_t before, after;
    bool discontinuity;
  } cases[] = {
      {"30 ms on", 34, 34, 100000, 102700, false},
      {"back", 34, 34, 100000, 90000, true},
      {"3 s on", 34, 34, 100000, 370000, true},
      {"2 s on, filled", 34, 34, 100000, 280000, false},
      // The PCR moves to another PID at a change with the clock running on:
      // no step, the gap is filled, and the tables that name the new PID
      // go before its first PCR.
      {"video to audio PID", 34, 33, 100000, 102700, false},
      {"audio to video PID, 100 ms on, filled", 33, 34, 100000, 109000, false},
  };
  for (const Case& c : cases) {
    ServiceKind.Store(Service::kAudioVideo);
    LastPcrPid.Store(kNoPcrPid);
    PcrPid.Store(c.pcrPidBefore);
    LastPsiScr.Store(c.before);
    Remux(Join(PackHeader(c.before, 15000), Pes(0xC0, 1000)), c.before, true);
    PcrPid.Store(c.pcrPidAfter);
    LastPsiScr.Store(c.after);
    // An audio PES of 1000 bytes carries the PCR itself on the audio PID.
    const auto units = Remux(Join(PackHeader(c.after, 15000), Pes(0xC0, 1000)), c.after, true);
    const auto pcrs = Pcrs(units);
    ASSERT_FALSE(pcrs.empty()) << c.what;
    if (c.pcrPidBefore != c.pcrPidAfter) {
      ASSERT_GE(units.size(), 3u) << c.what;
      EXPECT_EQ(ts_pid(units[0].bytes.data()), 0u) << c.what;
      EXPECT_EQ(ts_pid(units[1].bytes.data()), Settings.PMT_PID.Load()) << c.what;
      EXPECT_EQ(ts_pid(units[2].bytes.data()), c.pcrPidAfter) << c.what;
    }
    EXPECT_EQ(pcrs.back().base, c.after) << c.what;
    EXPECT_EQ(pcrs.back().pid, c.pcrPidAfter) << c.what;
    EXPECT_EQ(pcrs.back().discontinuity, c.discontinuity) << c.what;
    EXPECT_EQ(pcrs.size() == 1, c.discontinuity || c.after - c.before <= 3150) << c.what;
    EXPECT_EQ(pcrs.back().alone, c.pcrPidAfter == 34) << c.what;
  }
}

// The DVB AC-3 descriptor in the PMT's ES info of AC-3 audio, and only there.
TEST_F(RemuxTest, Ac3AudioIsDeclaredWithItsDescriptor) {
  ServiceKind.Store(Service::kAudioVideo);
  AudioStreamType.Store(static_cast<uint8_t>(StreamType::kPrivatePes));
  AudioIsAc3.Store(1);
  ProgramNumber.Store(2);
  PsiVersion.Store(2);
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xBD, 100)), 0);
  ASSERT_GE(units.size(), 2u);
  const auto& pmt = units[1].bytes;
  EXPECT_EQ(pmt[4], 166 - 13);  // 10 bytes of entries and 3 of descriptor
  const std::vector<uint8_t> section = {
      0x02, 0xB0, 0x1A,              // table_id, section_length 26
      0x00, 0x02, 0xC5, 0x00, 0x00,  // program 2, version 2, current
      0xE0, 0x22, 0xF0, 0x00,        // PCR_PID 34, program_info_length 0
      0x02, 0xE0, 0x22, 0xF0, 0x00,  // MPEG-2 video on 34
      0x06, 0xE0, 0x21, 0xF0, 0x03,  // PES private data on 33, ES_info_length 3
      0x6A, 0x01, 0x00,              // AC-3 descriptor, no optional fields
  };
  EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 159, pmt.begin() + 184), section);
  const uint32_t crc = (uint32_t{pmt[184]} << 24) | (pmt[185] << 16) | (pmt[186] << 8) | pmt[187];
  EXPECT_EQ(SectionCrc(pmt.data() + 159), crc);
  // Audio alone: the descriptor follows the one entry.
  ServiceKind.Store(Service::kAudioOnly);
  LastPsiScr.Store(0);
  units = Remux(Join(PackHeader(0, 15000), Pes(0xBD, 100)), 0);
  EXPECT_EQ(std::vector<uint8_t>(units[1].bytes.begin() + 179, units[1].bytes.begin() + 184),
            Bytes({
                0xF0, 0x03,        // the audio entry's ES_info_length 3
                0x6A, 0x01, 0x00,  // AC-3 descriptor, no optional fields
            }));
  // Other private data (coding 9, say) has no descriptor.
  AudioIsAc3.Store(0);
  LastPsiScr.Store(0);
  units = Remux(Join(PackHeader(0, 15000), Pes(0xBD, 100)), 0);
  EXPECT_EQ(std::vector<uint8_t>(units[1].bytes.begin() + 179, units[1].bytes.begin() + 184),
            Bytes({0x06, 0xE0, 0x21, 0xF0, 0x00}));  // PES private data on 33, no descriptor
}

// AC-3 goes into the transport stream without the program stream's 4-byte
// sub-stream header, which would otherwise cut its frames apart; other
// private data keeps every byte.
TEST_F(RemuxTest, Ac3LeavesTheSubStreamHeaderBehind) {
  std::vector<uint8_t> payload = {0x80, 0x02, 0x00, 0x09};  // AC-3 sub-stream 0
  for (int i = 0; i < 300; ++i) payload.push_back(static_cast<uint8_t>(i));
  auto pes = Pes(0xBD, 0);
  pes.insert(pes.end(), payload.begin(), payload.end());
  pes_set_packet_length(pes.data(), static_cast<uint32_t>(pes.size() - 6));
  for (uint8_t ac3 : {1, 0}) {
    AudioIsAc3.Store(ac3);
    LastPsiScr.Store(5000);
    std::vector<uint8_t> carried;
    for (const auto& u : Remux(Join(PackHeader(5000, 15000), pes), 5000))
      carried.insert(carried.end(), u.bytes.end() - PayloadSize(u.bytes), u.bytes.end());
    std::vector<uint8_t> expected = pes;
    if (ac3) {
      expected.erase(expected.begin() + 14, expected.begin() + 18);
      pes_set_packet_length(expected.data(), static_cast<uint32_t>(expected.size() - 6));
    }
    EXPECT_EQ(carried, expected) << int(ac3);
  }
}

// The section of a PSI packet, from its table_id to before its CRC, once the
// CRC is checked.
std::vector<uint8_t> SectionOf(const std::vector<uint8_t>& packet) {
  const size_t start = 4 + 1 + packet[4] + 1;  // header, adaptation field, pointer_field
  EXPECT_LE(start + 3, packet.size());
  const uint8_t* s = packet.data() + start;
  EXPECT_EQ(start + 3 + psi_section_length(s), packet.size());
  const uint8_t* c = packet.data() + packet.size() - 4;
  EXPECT_EQ(SectionCrc(s), (uint32_t{c[0]} << 24) | (c[1] << 16) | (c[2] << 8) | c[3]);
  return std::vector<uint8_t>(packet.begin() + static_cast<long>(start), packet.end() - 4);
}

// The codec found in the stream names each entry's stream_type, and E-AC-3
// goes with the DVB enhanced AC-3 descriptor.
TEST_F(RemuxTest, PmtDeclaresTheCodecsFound) {
  struct Case {
    const char* name;
    Codec video, audio;
    uint8_t streamId;  // of the audio PES
    std::vector<uint8_t> entries;
  };
  // clang-format off
  const Case cases[] = {
      {"H.264, MPEG audio", Codec::kH264, Codec::kMpeg2Audio, 0xC0,
       {0x1B, 0xE0, 0x22, 0xF0, 0x00,    // H.264 on 34
        0x04, 0xE0, 0x21, 0xF0, 0x00}},  // the host's MPEG-2 audio on 33
      {"HEVC, AAC in ADTS", Codec::kHevc, Codec::kAacAdts, 0xC0,
       {0x24, 0xE0, 0x22, 0xF0, 0x00,    // HEVC
        0x0F, 0xE0, 0x21, 0xF0, 0x00}},  // AAC, ADTS
      {"MPEG-2, AAC in LATM", Codec::kMpeg2Video, Codec::kAacLatm, 0xC0,
       {0x02, 0xE0, 0x22, 0xF0, 0x00,    // MPEG-2 video
        0x11, 0xE0, 0x21, 0xF0, 0x00}},  // AAC, LATM
      {"H.264, AC-3", Codec::kH264, Codec::kAc3, 0xBD,
       {0x1B, 0xE0, 0x22, 0xF0, 0x00,    // H.264
        0x06, 0xE0, 0x21, 0xF0, 0x03,    // PES private data, ES_info_length 3
        0x6A, 0x01, 0x00}},              // AC-3 descriptor, no optional fields
      {"HEVC, E-AC-3", Codec::kHevc, Codec::kEac3, 0xBD,
       {0x24, 0xE0, 0x22, 0xF0, 0x00,    // HEVC
        0x06, 0xE0, 0x21, 0xF0, 0x03,    // PES private data, ES_info_length 3
        0x7A, 0x01, 0x00}},              // enhanced AC-3 descriptor, no optional fields
      {"not found yet", Codec::kUnknown, Codec::kUnknown, 0xC0,
       {0x02, 0xE0, 0x22, 0xF0, 0x00,    // as before: MPEG-2 video
        0x04, 0xE0, 0x21, 0xF0, 0x00}},  // and the host's audio type
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCodec.Store(static_cast<uint8_t>(c.video));
    AudioCodec.Store(static_cast<uint8_t>(c.audio));
    LastPsiScr.Store(0);
    DeclaredVersion.Store(kNoOpenPes);  // as at a filter start: nothing declared yet
    auto units = Remux(Join(PackHeader(0, 15000), Pes(c.streamId, 100)), 0);
    ASSERT_GE(units.size(), 2u);
    // clang-format off
    std::vector<uint8_t> want = {
        0x02, 0xB0, static_cast<uint8_t>(13 + c.entries.size()),  // table_id, section_length
        0x00, 0x02, 0xC5, 0x00, 0x00,                              // program 2, version 2
        0xE0, 0x22, 0xF0, 0x00,  // PCR_PID 34, program_info_length 0
    };
    // clang-format on
    want.insert(want.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(SectionOf(units[1].bytes), want);
  }
}

// A codec found after the tables went out changes what they declare, so
// the tables get a new version at once; one found as declared does not.
// Across a change from an MPEG-2 to an H.264 service the version moves too.
TEST_F(RemuxTest, TablesOfANewCodecGetANewVersion) {
  const auto video = Join(PackHeader(90000, 15000), Pes(0xE0, 300));
  auto pmtOf = [](const std::vector<streamtest::Unit>& units) -> std::vector<uint8_t> {
    for (const auto& u : units)
      if (ts_pid(u.bytes.data()) == 32) return SectionOf(u.bytes);
    return {};
  };
  auto units = Remux(video, 90000);
  auto pmt = pmtOf(units);
  ASSERT_GE(pmt.size(), 13u);
  EXPECT_EQ(psi_version_number(pmt.data()), 2);
  EXPECT_EQ(pmt[12], 0x02);  // MPEG-2 video, as before any codec is known

  // MPEG-2 is found: what the tables said stands, no new version, no tables
  // before they are due.
  VideoCodec.Store(static_cast<uint8_t>(Codec::kMpeg2Video));
  units = Remux(video, 90100);
  EXPECT_TRUE(pmtOf(units).empty());
  EXPECT_EQ(PsiVersion.Load(), 2);

  // A change to an H.264 service: the codec is forgotten at its begin and
  // found in the new service's first packs.
  fakehost::Reset();
  fakehost::SetChannels({fakehost::Channel{"Card"}}, 0);
  HostEventCallback(0, kChannelChangeBegin, 0);
  EXPECT_EQ(VideoCodec.Load(), 0);
  HostEventCallback(0, kChannelChangeEnd, 0);
  const uint8_t afterChange = PsiVersion.Load();
  EXPECT_NE(afterChange, 2);
  units = Remux(video, 90200);
  pmt = pmtOf(units);
  ASSERT_GE(pmt.size(), 13u);
  EXPECT_EQ(psi_version_number(pmt.data()), afterChange % 32);
  EXPECT_EQ(pmt[12], 0x02);  // not known yet

  VideoCodec.Store(static_cast<uint8_t>(Codec::kH264));
  units = Remux(video, 90300);
  pmt = pmtOf(units);
  ASSERT_GE(pmt.size(), 13u);
  EXPECT_EQ(psi_version_number(pmt.data()), (afterChange + 1) % 32);
  EXPECT_EQ(pmt[12], 0x1B);
  // The new version starts a new video PES, with its header.
  const auto data = std::find_if(units.begin(), units.end(), [](const streamtest::Unit& u) {
    return ts_pid(u.bytes.data()) == 34 && ts_afc(u.bytes.data()) != kTsAdaptationOnly;
  });
  ASSERT_NE(data, units.end());
  EXPECT_TRUE(ts_unitstart(data->bytes.data()));
}

TEST_F(RemuxTest, ContinuityRunsOnAcrossFilterStarts) {
  fakehost::Reset();
  LastPsiScr.Store(0x1FFFFFFFFull);
  auto before = Remux(Join(PackHeader(1000, 15000), Pes(0xC0, 400)), 1000);
  ASSERT_EQ(before.size(), 3u);
  const uint8_t last = ts_cc(before.back().bytes.data());
  const uint8_t psi = PsiContinuity.Load();
  const uint8_t version = PsiVersion.Load();
  StartDataFilter();
  StopDataFilter();
  EXPECT_EQ(PsiVersion.Load(), uint8_t(version + 1));
  // LastPsiScr is 0 after a start: PSI goes out again, with the counter run on.
  auto after = Remux(Join(PackHeader(20000, 15000), Pes(0xBD, 10)), 20000);
  ASSERT_EQ(after.size(), 4u);  // PAT, PMT, PCR-only, the PES
  EXPECT_EQ(ts_cc(after[0].bytes.data()), psi % 16);
  // Private stream 1 shares the audio PID and its counter.
  EXPECT_EQ(ts_pid(after[3].bytes.data()), 33u);
  EXPECT_EQ(ts_cc(after[3].bytes.data()), (last + 1) % 16);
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
    LastPsiScr.Store(c.scr);  // no PSI
    auto units = Remux(Join(PackHeader(c.scr, 15000), Pes(0xC0, c.payload)), c.scr);
    ASSERT_FALSE(units.empty()) << c.scr;
    for (const auto& u : units) {
      EXPECT_EQ(u.clock.timestamp, c.timestamp) << c.scr;
      EXPECT_EQ(u.clock.reference, c.timestamp) << c.scr;
      EXPECT_EQ(u.clock.rate, 90000u);
    }
    EXPECT_EQ(LastAudioScr.Load(), c.scr);
  }
}

TEST_F(RemuxTest, AudioOnlyDropsVideoButSendsPsi) {
  Settings.AudioOnlyStream.Store(1);
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xE0, 500)), 0);
  ASSERT_EQ(units.size(), 3u);  // PAT, PMT, the PCR that follows them
  EXPECT_EQ(ts_pid(units[1].bytes.data()), 32u);
  EXPECT_EQ(ts_pid(units[2].bytes.data()), 33u);
  EXPECT_EQ(ts_afc(units[2].bytes.data()), kTsAdaptationOnly);
  EXPECT_EQ(PcrPid.Load(), 33u);
}

TEST_F(RemuxTest, TablesAreNotCurrentDuringAChannelChange) {
  fakehost::Reset();
  HostEventCallback(0, kChannelChangeBegin, 0);
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 5], 0xC4);  // version 2, current_next 0
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 5], 0xC4);
  // The end re-reads the table and starts a new version of the same
  // program: a receiver that chose program 2 stays on it (VLC drops the
  // streams of a program whose number changes).
  fakehost::SetChannels({fakehost::Channel{"Card"}}, 0);
  HostEventCallback(0, kChannelChangeEnd, 0);
  units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 5], 0xC7);  // PAT: version 3, current
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 8], 0);     // its program_number 2
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 9], 2);
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 5], 0xC7);  // PMT: version 3, current
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 3], 0);     // its program_number 2
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 4], 2);
}

TEST_F(RemuxTest, ProgramNumberIsBigEndianInBothTables) {
  ProgramNumber.Store(0x0123);
  auto units = Remux(Join(PackHeader(0, 15000), Pes(0xC0, 10)), 0);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 8], 0x01);  // PAT's program loop
  EXPECT_EQ(units[0].bytes[kPatSectionAt + 9], 0x23);
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 3], 0x01);  // PMT's program_number
  EXPECT_EQ(units[1].bytes[kPmtSectionAt + 4], 0x23);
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
      {"stuffing past the end",
       [] {
         auto p = PackHeader(0, 15000);
         p[13] = 0xFF;  // 7 stuffing bytes that are not there
         return p;
       }()},
      {"skipped packet past the end", Join(PackHeader(0, 15000),
                                           {
                                               0x00, 0x00, 0x01, 0xBB,  // system header
                                               0x10, 0x00,  // header_length 4096: not there
                                               0x01,        // the one byte present
                                           })},
      {"second pack header as first packet", Join(PackHeader(0, 15000), PackHeader(0, 15000))},
      {"PES header cut", Join(PackHeader(0, 15000),
                              {
                                  0x00, 0x00, 0x01, 0xC0,  // MPEG audio PES
                                  0x00, 0x20,              // PES_packet_length 32
                                  0x81,                    // first flag byte; the rest cut
                              })},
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
  LastPsiScr.Store(0x1FFFFFFFFull);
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
