// Pack ingest: header checks, SCR, the meter estimate, ProbeAudioBitrate,
// the filter's start and stop, and the copy into the ring of packs.
#include "stream/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/testing.h"
#include "stream/consumer.h"
#include "stream/output_clock.h"
#include "stream/pack_ring.h"
#include "stream/ps.h"
#include "stream/remux.h"
#include "stream/stream_state.h"
#include "stream/ts.h"
#include "ui/testing.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Capture;
using streamtest::Join;
using streamtest::PackHeader;
using streamtest::Pes;

namespace {

const int kModule = 0;
const platform::ControlTemplate kMeterControls[] = {
    {50, platform::ControlClass::Progress, nullptr, 0, 0, 100, 10, 0},
    {51, platform::ControlClass::Static, "", 0, 20, 40, 10, 0},
};
const platform::DialogTemplate kMeterTemplate = {
    "METERTEST", 0, 0, 0, 200, 50, "meter", 8, "MS Sans Serif", kMeterControls, 2};

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    BuildCrcTable();
    if (TsPacketBuffer == nullptr) TsPacketBuffer = new uint8_t[188];
    ServiceKind.Store(Service::kAudioVideo);
    ConsumerCount.Store(0);
    BroadcastActive.Store(0);
    DataFilterHandle.Store(0);
    // The packs of each test pass the output clock as they are.
    ResetOutputClock();
  }
  void TearDown() override {
    if (SettingsDialog.Load() != nullptr) platform::CloseAllDialogs();
    SettingsDialog.Store(nullptr);
    SettingsWindow = nullptr;
    ConsumerCount.Store(0);
    BroadcastActive.Store(0);
    HttpClientCount.Store(0);
    DataFilterHandle.Store(0);
    Settings.Reset();
    fakehost::Reset();
  }
  platform::DialogHandle OpenMeter() {
    platform::ChooseDialogBackend(platform::DialogBackend::Headless);
    platform::RegisterDialogTemplate(&kMeterTemplate);
    platform::DialogHandle d = platform::CreateDialogWindow("METERTEST", &kModule, 0, nullptr);
    SettingsDialog.Store(d);
    SettingsWindow = &kSettingsWindowCalls;
    return d;
  }
  static void Meter(platform::DialogHandle d, int* bar, std::string* text) {
    platform::DialogSnapshot snap;
    ASSERT_TRUE(platform::SnapshotDialog(d, &snap));
    for (const auto& c : snap.controls) {
      if (c.id == 50) *bar = c.progress;
      if (c.id == 51) *text = c.text;
    }
  }
  fakehost::SavedState saved_;
};

TEST_F(IngestTest, ScrBaseBits) {
  for (uint64_t scr :
       {0ull, 1ull, 0x0FFFFFFFFull, 0x100000000ull, 0x1FFFFFFFFull, 0x0AAAAAAAAull}) {
    auto p = PackHeader(scr, 1);
    EXPECT_EQ(ps_scr_base(p.data()), scr);
  }
  // Bit 32 set gives 2^32 or more; bit 31 alone stays below.
  auto p = PackHeader(0, 1);
  p[4] |= 0x20;
  EXPECT_EQ(ps_scr_base(p.data()), 0x100000000ull);
}

TEST_F(IngestTest, ProbeAudioBitrateTable) {
  struct Case {
    uint8_t b1;  // sync tail, version (bits 20-19), layer (18-17), protection
    uint8_t index;
    uint32_t kbits;
  } cases[] = {
      {0xFD, 0, 32},   {0xFD, 12, 256}, {0xFD, 15, 384},  // MPEG-1 Layer II
      {0xFF, 14, 448}, {0xFB, 9, 128},                    // MPEG-1 Layers I and III
      {0xF5, 8, 64},   {0xF7, 13, 224}, {0xF3, 1, 8},     // MPEG-2 Layers II, I, III
      {0xF9, 5, 64},                                      // layer 0 reads as III
  };
  for (const Case& c : cases) {
    // An audio PES without header data, whose payload is a frame header.
    auto pes = Pes(0xC0, 4, 0);
    pes[9] = 0xFF;                                 // frame sync, first 8 bits
    pes[10] = c.b1;                                // sync tail, version, layer, protection
    pes[11] = static_cast<uint8_t>(c.index << 4);  // bitrate_index, then rate and padding 0
    auto pack = Join(PackHeader(0, 15000), pes);
    EXPECT_EQ(ProbeAudioBitrate(pack.data(), pack.size()), c.kbits)
        << std::hex << int(c.b1) << " " << std::dec << int(c.index);
  }
  MuxRate.Store(777);
  auto video = Join(PackHeader(0, 15000), Pes(0xE0, 4));
  EXPECT_EQ(ProbeAudioBitrate(video.data(), video.size()), 777u);
  auto cut = Join(PackHeader(0, 15000), Pes(0xC0, 4, 0));
  EXPECT_EQ(ProbeAudioBitrate(cut.data(), cut.size() - 1), 777u);
}

TEST_F(IngestTest, MeterEstimateAndBar) {
  Capture capture;  // the multicast side goes nowhere
  platform::DialogHandle d = OpenMeter();
  ASSERT_NE(d, nullptr);
  struct Case {
    uint32_t streamType, proto;
    int32_t clients;
    int32_t value;
  } cases[] = {
      {1, 1, 2, 18513}, {1, 1, 0, 6513}, {1, 0, 0, 6123}, {0, 1, 0, 7032}, {0, 0, 0, 6000},
  };
  for (const Case& c : cases) {
    Settings.mcStreamType.Store(c.streamType);
    Settings.mcProto.Store(c.proto);
    BroadcastActive.Store(1);
    ConsumerCount.Store(1 + c.clients);
    LastMeterScr.Store(0);
    auto pack = Join(PackHeader(0, 15000), Pes(0xC0, 100));
    IngestPack(reinterpret_cast<uintptr_t>(pack.data()), pack.size(), 0);
    EXPECT_EQ(MuxRate.Load(), 6000);
    int bar = -1;
    std::string text;
    Meter(d, &bar, &text);
    EXPECT_EQ(text, std::to_string(c.value));
    EXPECT_EQ(bar, c.value / 200 + 1);
  }
  // Not more than 2 s after the last update: the meter stays. (A fresh
  // output clock passes the SCRs below as they are.)
  ResetOutputClock();
  LastMeterScr.Store(100000);
  Settings.mcStreamType.Store(0);
  Settings.mcProto.Store(0);
  auto later = Join(PackHeader(280000, 5000), Pes(0xC0, 100));
  IngestPack(reinterpret_cast<uintptr_t>(later.data()), later.size(), 0);
  int bar = -1;
  std::string text;
  Meter(d, &bar, &text);
  EXPECT_EQ(text, "6000");
  auto next = Join(PackHeader(280001, 5000), Pes(0xC0, 100));
  IngestPack(reinterpret_cast<uintptr_t>(next.data()), next.size(), 0);
  Meter(d, &bar, &text);
  EXPECT_EQ(text, "2000");
  EXPECT_EQ(LastMeterScr.Load(), 280001u);
  // With the window gone, the meter's clock stays where the window left it.
  platform::CloseAllDialogs();
  SettingsDialog.Store(nullptr);
  auto closed = Join(PackHeader(600000, 5000), Pes(0xC0, 100));
  IngestPack(reinterpret_cast<uintptr_t>(closed.data()), closed.size(), 0);
  EXPECT_EQ(LastMeterScr.Load(), 280001u);
}

TEST_F(IngestTest, PacksIgnored) {
  Capture capture;
  BroadcastActive.Store(1);
  ConsumerCount.Store(1);
  const auto good = Join(PackHeader(0, 15000), Pes(0xC0, 100));
  auto mpeg1 = good;
  mpeg1[4] = 0x21;  // '0010': an MPEG-1 pack header
  auto end = good;
  end[3] = 0xB9;  // 00 00 01 B9: the program end code
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
    Service kind;
    int32_t consumers;
  } cases[] = {
      {"MPEG-1", mpeg1, Service::kAudioVideo, 1},
      {"end code", end, Service::kAudioVideo, 1},
      {"other start", std::vector<uint8_t>(good.begin() + 1, good.end()), Service::kAudioVideo, 1},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 10), Service::kAudioVideo, 1},
      {"service carries nothing", good, Service::kNone, 1},
      {"no consumers", good, Service::kAudioVideo, 0},
  };
  for (const Case& c : cases) {
    ServiceKind.Store(c.kind);
    ConsumerCount.Store(c.consumers);
    MuxRate.Store(1);
    capture.units().clear();
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.pack.size()]);
    std::memcpy(block.get(), c.pack.data(), c.pack.size());
    const uint64_t next = Packs.Next();
    IngestPack(reinterpret_cast<uintptr_t>(block.get()), c.pack.size(), 0);
    EXPECT_TRUE(capture.units().empty()) << c.what;
    EXPECT_EQ(Packs.Next(), next) << c.what;
    EXPECT_EQ(MuxRate.Load(), 1) << c.what;
  }
}

TEST_F(IngestTest, FilterStartAndStop) {
  ProgramNumber.Store(65535);
  const uint8_t version = PsiVersion.Load();
  CurrentNext.Store(0);
  RtpMarker.Store(1);
  LastPsiScr.Store(5);
  LastAudioScr.Store(5);
  LastVideoScr.Store(5);
  LastMeterScr.Store(5);
  ASSERT_TRUE(RegisterConsumer(HttpClientCount, 2));
  EXPECT_EQ(ProgramNumber.Load(), 65535);  // a start keeps the program's number
  EXPECT_EQ(PsiVersion.Load(), uint8_t(version + 1));
  EXPECT_EQ(CurrentNext.Load(), 1);
  EXPECT_EQ(RtpMarker.Load(), 0u);
  EXPECT_EQ(LastPsiScr.Load() + LastAudioScr.Load() + LastVideoScr.Load() + LastMeterScr.Load(),
            0u);
  ASSERT_TRUE(RegisterConsumer(HttpClientCount, 2));
  EXPECT_FALSE(RegisterConsumer(HttpClientCount, 2));  // the limit
  EXPECT_EQ(ConsumerCount.Load(), 2);
  EXPECT_EQ(HttpClientCount.Load(), 2);
  auto filters = fakehost::Filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].type, kDataFilterType);

  platform::DialogHandle d = OpenMeter();
  platform::SendItemMessage(d, 50, platform::kPbmSetPos, 40, 0);
  UnregisterConsumer(HttpClientCount);
  EXPECT_EQ(fakehost::Filters().size(), 1u);
  UnregisterConsumer(HttpClientCount);
  EXPECT_TRUE(fakehost::Filters().empty());
  EXPECT_EQ(DataFilterHandle.Load(), 0u);
  int bar = -1;
  std::string text;
  Meter(d, &bar, &text);
  EXPECT_EQ(bar, 0);
  EXPECT_EQ(text, "0");
  // A second stop (close removed the filter already) calls the host no more.
  const size_t calls = fakehost::Calls().size();
  StopDataFilter();
  size_t dels = 0;
  for (size_t i = calls; i < fakehost::Calls().size(); ++i)
    dels += fakehost::Calls()[i].name == "DVBDelFilter";
  EXPECT_EQ(dels, 0u);
}

// A filter start (the first consumer, under ConsumerLock) and the end of a
// channel change (the host's thread, no lock) each advance the table
// version. When they run at once, neither step may be lost: a lost one
// leaves receivers with the tables of before.
TEST_F(IngestTest, FilterStartsDuringChannelChangesLoseNoRestart) {
  fakehost::SetChannels({fakehost::Channel{"Ch", 1, 1, 0, {0}}}, 0);
  constexpr int kThreads = 4;  // of each kind
  constexpr int kRounds = 3000;
  const uint8_t version = PsiVersion.Load();
  ProgramNumber.Store(7);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(RegisterConsumer(HttpClientCount, kThreads));
        UnregisterConsumer(HttpClientCount);
      }
    });
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) HostEventCallback(0, kChannelChangeEnd, 0);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();

  // Every channel change's end restarts, and so does every first consumer.
  size_t restarts = size_t{kThreads} * kRounds, starts = 0;
  for (const fakehost::Call& c : fakehost::Calls())
    if (c.name == "DVBAddFilter" && c.a == kDataFilterType) ++starts;
  ASSERT_GT(starts, 0u);
  restarts += starts;
  EXPECT_EQ(int{PsiVersion.Load()}, static_cast<int>((version + restarts) % 256))
      << starts << " starts";
  EXPECT_EQ(ProgramNumber.Load(), 7);
  EXPECT_EQ(ConsumerCount.Load(), 0);
}

// Reads every pack a cursor has pending, whole, as client consumers do.
std::vector<std::vector<uint8_t>> Drain(PackRing::Cursor& cursor) {
  std::vector<std::vector<uint8_t>> packs;
  std::vector<uint8_t> out(kClientPackSize);
  long n;
  while ((n = Packs.CopyNext(cursor, out.data(), out.size())) >= 0)
    packs.emplace_back(out.begin(), out.begin() + n);
  return packs;
}

// Every pack goes into the ring once, whether clients or only the
// broadcast consume, and the broadcast still gets it.
TEST_F(IngestTest, EveryPackGoesIntoTheRingOnce) {
  Capture capture;
  for (bool broadcast : {false, true}) {
    SCOPED_TRACE(broadcast ? "broadcast alone" : "one client");
    BroadcastActive.Store(broadcast ? 1 : 0);
    ConsumerCount.Store(1);
    capture.units().clear();
    ResetOutputClock();  // the packs pass it as they are
    PackRing::Cursor cursor = Packs.Start();
    std::vector<std::vector<uint8_t>> sent;
    for (uint64_t i = 0; i < 3; ++i) {
      sent.push_back(Join(PackHeader(i * 3600, 15000), Pes(0xC0, 100 + i)));
      IngestPack(reinterpret_cast<uintptr_t>(sent.back().data()), sent.back().size(), 0);
    }
    EXPECT_EQ(Drain(cursor), sent);
    EXPECT_EQ(cursor.skipped, 0u);
    EXPECT_EQ(capture.units().empty(), !broadcast);
  }
}

// The packs that come during a channel change reach the multicast side
// only after its end, behind the new service's PAT and PMT: a receiver
// that got the new service's first PES under the old tables files it with
// the old program, then drops it at the new PMT. Clients get them at once.
// The change starts one time base, at its first pack.
TEST_F(IngestTest, PacksOfAChangeGoOutBehindTheNewTables) {
  Capture capture;
  const std::vector<fakehost::Channel> channels = {fakehost::Channel{"Card"},
                                                   fakehost::Channel{"Cinema", 1, 1, 0, {2}}};
  fakehost::SetChannels(channels, 0);
  HostEventCallback(0, kChannelChangeEnd, 0);
  BroadcastActive.Store(1);
  ConsumerCount.Store(2);
  PackRing::Cursor cursor = Packs.Start();
  std::vector<std::vector<uint8_t>> packs;
  auto deliver = [&packs](uint64_t scr, uint8_t id) {
    packs.push_back(Join(PackHeader(scr, 15000), Pes(id, 400)));
    IngestPack(reinterpret_cast<uintptr_t>(packs.back().data()), packs.back().size(), 0);
  };
  deliver(9000, 0xE0);
  HostEventCallback(0, kChannelChangeBegin, 0);
  const size_t before = capture.units().size();
  fakehost::SetChannels(channels, 1);
  deliver(900000, 0xE0);
  deliver(903600, 0xBD);
  EXPECT_EQ(capture.units().size(), before) << "sent before the change's end";
  const auto during = Drain(cursor);
  ASSERT_EQ(during.size(), 3u) << "clients wait for nothing";
  HostEventCallback(0, kChannelChangeEnd, 0);
  deliver(907200, 0xE0);

  // On the wire after the begin: a current PMT that declares the AC-3
  // (stream type 6 on PID 33 with its descriptor), before any PES.
  const std::vector<uint8_t> ac3Entry = {
      0x06,              // stream_type: PES private data
      0xE0, 0x21,        // elementary_PID 33
      0xF0, 0x03,        // ES_info_length 3
      0x6A, 0x01, 0x00,  // AC-3 descriptor, no optional fields
  };
  bool announced = false;
  size_t starts = 0;
  for (size_t i = before; i < capture.units().size(); ++i) {
    const std::vector<uint8_t>& p = capture.units()[i].bytes;
    ASSERT_EQ(p.size(), 188u);
    const uint32_t pid = ts_pid(p.data());
    if (pid == Settings.PMT_PID.Load()) {
      const uint8_t* section = p.data() + 5 + p[4] + 1;  // after the field and pointer_field
      const bool current = (section[5] & 1) != 0;
      announced = announced || (current && std::search(p.begin(), p.end(), ac3Entry.begin(),
                                                       ac3Entry.end()) != p.end());
    }
    if ((pid == Settings.VIDEO_PID.Load() || pid == Settings.AUDIO_PID.Load()) &&
        ts_unitstart(p.data())) {
      EXPECT_TRUE(announced) << "a PES starts in unit " << i << ", before the new PMT";
      ++starts;
    }
  }
  EXPECT_EQ(starts, 3u);
  // The pack after the end follows the one before by the source's own
  // step: no second time base starts at the end.
  const auto after = Drain(cursor);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(ClockDiff(ps_scr_base(after[0].data()), ps_scr_base(during[2].data())), 3600u);
}

// Clients get a pack cut to its first 64 KiB; the broadcast sees more.
TEST_F(IngestTest, ClientsGetAPackCutTo64KiB) {
  ConsumerCount.Store(1);
  auto pack = Join(PackHeader(0, 15000), Pes(0xE0, 60000));
  pack = Join(pack, Pes(0xE0, 60000));
  ASSERT_GT(pack.size(), kClientPackSize);
  PackRing::Cursor cursor = Packs.Start();
  IngestPack(reinterpret_cast<uintptr_t>(pack.data()), pack.size(), 0);
  const auto got = Drain(cursor);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<uint8_t>(pack.begin(), pack.begin() + kClientPackSize));
}

// A filter start empties the ring: a consumer, even one that kept its
// position from before, gets no pack from before the start.
TEST_F(IngestTest, NoClientTakesAPackFromBeforeTheFilterStarted) {
  Capture capture;
  ASSERT_TRUE(RegisterConsumer(HttpClientCount, 10));
  PackRing::Cursor old = Packs.Start();
  auto pack = Join(PackHeader(0, 15000), Pes(0xC0, 100));
  fakehost::DeliverPack(pack.data(), pack.size());
  UnregisterConsumer(HttpClientCount);  // the filter stops; the pack stays behind
  ASSERT_TRUE(RegisterConsumer(HttpClientCount, 10));
  PackRing::Cursor cursor = Packs.Start();
  EXPECT_TRUE(Drain(cursor).empty());
  EXPECT_TRUE(Drain(old).empty());
  auto next = Join(PackHeader(3600, 15000), Pes(0xC0, 200));
  fakehost::DeliverPack(next.data(), next.size());
  EXPECT_EQ(Drain(cursor), std::vector<std::vector<uint8_t>>{next});
  EXPECT_EQ(Drain(old), std::vector<std::vector<uint8_t>>{next});
  UnregisterConsumer(HttpClientCount);
}

// Fifteen client consumers that never read cost the data thread nothing:
// it never waits for one. (It once waited up to 20 ms a client for each
// pack; 2,000 packs would then take minutes.)
TEST_F(IngestTest, ConsumersThatNeverReadDoNotHoldTheDataThread) {
  Relaxed<int32_t> clients{0};
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(RegisterConsumer(clients, 15));
  PackRing::Cursor cursor = Packs.Start();
  auto pack = Join(PackHeader(0, 15000), Pes(0xE0, 2000));
  const uint64_t startUs = platform::MonotonicMicroseconds();
  for (int i = 0; i < 2000; ++i) fakehost::DeliverPack(pack.data(), pack.size());
  EXPECT_LT(platform::MonotonicMicroseconds() - startUs, 10000000u);
  EXPECT_EQ(Drain(cursor).size(), 2000u);
  for (int i = 0; i < 15; ++i) UnregisterConsumer(clients);
}

}  // namespace
