#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "plugin/state.h"
#include "stream/psi.h"

namespace {

using fakehost::Channel;
using namespace nimbus;

class HostEventsTest : public ::testing::Test {
 protected:
  fakehost::SavedState saved;
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    Settings.AUDIO_PID.Store(200);
    Settings.VIDEO_PID.Store(100);
    std::memset(HostParamBlock, 0, sizeof HostParamBlock);
    ServiceKind.Store(Service::kUnset);
    PcrPid.Store(7);
    AudioStreamType.Store(0);
    RtpMarker.Store(0);
    ProgramNumber.Store(1);
    PsiVersion.Store(1);
    CurrentNext.Store(1);
    LastMeterScr.Store(0);
    LastAudioScr.Store(0);
    LastVideoScr.Store(0);
    LastPsiScr.Store(0);
    SettingsDialog.Store(nullptr);
  }
  void TearDown() override {
    Settings.Reset();
    fakehost::Reset();
  }
  void End() { HostEventCallback(0, kChannelChangeEnd, 0); }
  uint16_t Word16(size_t offset) {
    uint16_t v;
    std::memcpy(&v, HostParamBlock + offset, 2);
    return v;
  }
};

TEST_F(HostEventsTest, KindAndPcrPidForEachVideoAndAudioWord) {
  struct Case {
    uint16_t video, audio;
    Service kind;
    uint32_t pcrPid;
  } cases[] = {
      {1, 1, Service::kAudioVideo, 100},       // both: transport stream, PCR on video
      {0, 1, Service::kAudioOnly, 200},        // audio only: PCR on audio
      {1, 0, Service::kVideoOnly, 100},        // video only
      {0, 0, Service::kNone, 7},               // neither: PcrPid keeps its value
      {0x8000, 2, Service::kAudioVideo, 100},  // any non-zero word counts
  };
  for (const Case& c : cases) {
    PcrPid.Store(7);
    Channel ch{"Ch", c.video, c.audio, 0, {0}};
    fakehost::SetChannels({ch}, 0);
    End();
    EXPECT_EQ(ServiceKind.Load(), c.kind) << c.video << "/" << c.audio;
    EXPECT_EQ(PcrPid.Load(), c.pcrPid) << c.video << "/" << c.audio;
  }
}

TEST_F(HostEventsTest, AudioStreamTypeFromTheSelectedTracksCoding) {
  struct Case {
    uint16_t track;
    std::vector<uint32_t> words;
    StreamType streamType;
  } cases[] = {
      {0, {0}, StreamType::kMpeg1Audio},
      {0, {1}, StreamType::kMpeg2Audio},
      {0, {2}, StreamType::kPrivatePes},           // AC-3 as private data
      {0, {9}, StreamType::kPrivatePes},           // anything else too
      {0, {0xABCDEF01}, StreamType::kMpeg2Audio},  // only the low 4 bits count
      {2, {0, 0, 1}, StreamType::kMpeg2Audio},     // the selected track's word
      {0x0101, {0, 1}, StreamType::kMpeg2Audio},   // the track's low 8 bits select
      {0xFFFF, {1, 2}, StreamType::kMpeg2Audio},   // 0xFFFF counts as the first track
      {91, std::vector<uint32_t>(92, 0x0), StreamType::kMpeg1Audio},
  };
  for (const Case& c : cases) {
    fakehost::SetChannels({Channel{"Ch", 1, 1, c.track, c.words}}, 0);
    End();
    EXPECT_EQ(static_cast<StreamType>(AudioStreamType.Load()), c.streamType) << "track " << c.track;
    // A track of 0xFFFF reads back as 0 in the table.
    EXPECT_EQ(Word16(kChannelEntriesOffset + kEntryAudioTrackOffset),
              c.track == 0xFFFF ? 0 : c.track);
  }
}

TEST_F(HostEventsTest, TrackPastTheEntryReadsNothingOfTheNextEntry) {
  // Track 100 would lie 30 bytes into the next entry, in its name; an "A"
  // there (low 4 bits 1) would give MPEG-2 audio. The first word is MPEG-1.
  Channel first{"First", 1, 1, 100, {0}};
  Channel second{std::string(30, 'B') + "AAAA", 1, 1, 0, {0}};
  fakehost::SetChannels({first, second}, 0);
  End();
  EXPECT_EQ(AudioStreamType.Load(), 3);
  EXPECT_EQ(ServiceKind.Load(), Service::kAudioVideo);
}

TEST_F(HostEventsTest, BeginMarksTheChangeAndEndRestartsTablesAndClocks) {
  fakehost::SetChannels({Channel{"Ch", 1, 1, 0, {0}}}, 0);
  ServiceKind.Store(Service::kAudioOnly);
  LastMeterScr.Store(11);
  LastAudioScr.Store(22);
  LastVideoScr.Store(33);
  LastPsiScr.Store(44);
  HostEventCallback(0, kChannelChangeBegin, 0);
  EXPECT_EQ(RtpMarker.Load(), 1u);
  EXPECT_EQ(CurrentNext.Load(), 0);
  EXPECT_EQ(ServiceKind.Load(), Service::kAudioOnly);  // the old service goes on meanwhile
  EXPECT_EQ(PsiVersion.Load(), 1);
  EXPECT_EQ(LastPsiScr.Load(), 44u);
  EXPECT_TRUE(fakehost::Calls().empty());

  End();
  EXPECT_EQ(RtpMarker.Load(), 0u);
  EXPECT_EQ(CurrentNext.Load(), 1);
  EXPECT_EQ(PsiVersion.Load(), 2);
  // The program keeps its number: VLC drops the streams of a program whose
  // number changes, and plays on when only the version moves.
  EXPECT_EQ(ProgramNumber.Load(), 1);
  EXPECT_EQ(LastMeterScr.Load(), 0u);
  EXPECT_EQ(LastAudioScr.Load(), 0u);
  EXPECT_EQ(LastVideoScr.Load(), 0u);
  EXPECT_EQ(LastPsiScr.Load(), 0u);
  EXPECT_EQ(ServiceKind.Load(), Service::kAudioVideo);
  // The table was read from the host with its code.
  auto calls = fakehost::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "DVBParams");
  EXPECT_EQ(calls[0].a, reinterpret_cast<uintptr_t>(HostParamBlock));
  EXPECT_EQ(calls[0].b, kReadChannelTableCode);

  // An end without a begin runs all the same.
  End();
  EXPECT_EQ(PsiVersion.Load(), 3);
  EXPECT_EQ(ProgramNumber.Load(), 1);
}

TEST_F(HostEventsTest, VersionWrapsAndProgramStays) {
  fakehost::SetChannels({Channel{"Ch", 1, 1, 0, {0}}}, 0);
  ProgramNumber.Store(65535);
  PsiVersion.Store(255);
  End();
  EXPECT_EQ(ProgramNumber.Load(), 65535);
  EXPECT_EQ(PsiVersion.Load(), 0);
  End();
  EXPECT_EQ(ProgramNumber.Load(), 65535);
  EXPECT_EQ(PsiVersion.Load(), 1);
}

TEST_F(HostEventsTest, NamesAreCleanedInPlace) {
  struct Case {
    std::string name, cleaned;
  } cases[] = {
      {"Test Card", "Test_Card"},
      {"Tab\there", "Tabhere"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {"", ""},
      {"\xC8t\x7F", "\xC8t\x7F"},  // bytes of 127 and up stay
      {"\x01\x1F  a", "__a"},
      {std::string(63, 'y') + "\t" + "zz", std::string(63, 'y')},  // only 64 bytes count
  };
  std::vector<Channel> list;
  for (const Case& c : cases) list.push_back(Channel{c.name, 1, 1, 0, {0}});
  fakehost::SetChannels(list, 0);
  RefreshChannelTable();
  ASSERT_EQ(ChannelCount(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::string(ChannelName(i)), cases[i].cleaned) << i;
    // The terminator lies at offset 64 at the latest.
    const uint8_t* entry = HostParamBlock + kChannelEntriesOffset + i * kChannelEntrySize;
    EXPECT_EQ(entry[cases[i].cleaned.size()], 0) << i;
  }
  EXPECT_STREQ(ChannelName(std::size(cases)), "");  // past the count
}

// A connection thread reads names while another refreshes the table (the
// web's channel switch, a host channel change): it sees only the cleaned
// names, never a fill in progress.
TEST_F(HostEventsTest, NamesReadDuringARefreshAreWhole) {
  fakehost::SetChannels({Channel{"Test Card", 1, 1, 0, {0}}, Channel{"Radio Tone", 0, 1, 0, {0}}},
                        1);
  RefreshChannelTable();
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; i < 2000; ++i) RefreshChannelTable();
    done = true;
  });
  size_t torn = 0, reads = 0;
  while (!done) {
    if (std::string(ChannelName(0)) != "Test_Card") ++torn;
    if (std::string(ChannelName(CurrentChannelIndex())) != "Radio_Tone") ++torn;
    ++reads;
  }
  refresher.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

TEST_F(HostEventsTest, CurrentIndexOf0xFFFFReadsBackAsZero) {
  fakehost::SetChannels({Channel{"Radio", 0, 1, 0, {1}}, Channel{"TV", 1, 1, 0, {0}}}, 0xFFFF);
  End();
  EXPECT_EQ(CurrentChannelIndex(), 0);
  EXPECT_EQ(Word16(kCurrentIndexOffset), 0);
  EXPECT_EQ(ServiceKind.Load(), Service::kAudioOnly);  // the first entry's service
  EXPECT_EQ(static_cast<StreamType>(AudioStreamType.Load()), StreamType::kMpeg2Audio);
}

TEST_F(HostEventsTest, IndexOrCountOutsideTheTableGivesNoService) {
  // An index past the count names no entry.
  fakehost::SetChannels({Channel{"A", 1, 1, 0, {0}}, Channel{"B", 1, 1, 0, {0}}}, 2);
  End();
  EXPECT_EQ(ServiceKind.Load(), Service::kNone);
  EXPECT_EQ(PcrPid.Load(), 7u);
  EXPECT_EQ(PsiVersion.Load(), 2);  // the restart happens all the same

  // A count past the room of the table is read as the room, 128.
  std::vector<Channel> full(128, Channel{"Full Name", 1, 0, 0, {0}});
  fakehost::SetChannels(full, 127);
  fakehost::SetReportedCount(500);
  End();
  EXPECT_EQ(ChannelCount(), 128);
  EXPECT_EQ(ServiceKind.Load(), Service::kVideoOnly);
  EXPECT_STREQ(ChannelName(127), "Full_Name");
  EXPECT_STREQ(ChannelName(128), "");
  fakehost::SetChannels(full, 200);
  End();
  EXPECT_EQ(ServiceKind.Load(), Service::kNone);
}

TEST_F(HostEventsTest, OtherMessagesChangeNothing) {
  fakehost::SetChannels({Channel{"Ch", 1, 1, 0, {0}}}, 0);
  RtpMarker.Store(1);
  CurrentNext.Store(0);
  for (uint32_t code : {0u, 0x80000000u, 0x80000002u, 0x80000102u, 0x90000003u, 0xFFFFFFFFu})
    HostEventCallback(0, code, 0);
  // A close request with no window open changes nothing either.
  HostEventCallback(0, kCloseRequest, 0);
  EXPECT_EQ(RtpMarker.Load(), 1u);
  EXPECT_EQ(CurrentNext.Load(), 0);
  EXPECT_EQ(ServiceKind.Load(), Service::kUnset);
  EXPECT_EQ(ProgramNumber.Load(), 1);
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_TRUE(fakehost::Calls().empty());
}

TEST_F(HostEventsTest, PidsAreThoseOfTheSettingsAtTheChange) {
  fakehost::SetChannels({Channel{"Ch", 0, 1, 0, {0}}}, 0);
  End();
  EXPECT_EQ(PcrPid.Load(), 200u);
  Settings.AUDIO_PID.Store(300);
  EXPECT_EQ(PcrPid.Load(), 200u);  // reaches PcrPid only at the next change
  End();
  EXPECT_EQ(PcrPid.Load(), 300u);
}

}  // namespace
