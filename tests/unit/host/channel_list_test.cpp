// The host's channel list file.
#include "host/app/channel_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace dvbcore {
namespace {

// Checks how channel list text becomes Channel records and how a source string is classified.
// ParseChannelList works on text alone, so most tests feed it strings. LoadChannelFile takes a
// path; the tests that use it write a temporary list first and then compare the sources, because
// loading puts the list's own folder before relative media paths. Both return false with a reason
// in error when they refuse their input. IsUrl and IsLiveSource judge a source by its text.
const char kTwoChannels[] =
    "; comment\n"
    "[channels]\n"
    "COUNT=2\n"
    "[Channel1]\n"
    "id=7\n"
    "Name=Test Card\n"
    "Source=media/test_card.mpg\n"
    "Video=1\r\n"
    "Audio=1\n"
    "AudioCodings=0, 2\n"
    "AudioTrack=1\n"
    "Signal=85\n"
    "[CHANNEL2]\n"
    "Id=9\n"
    "Name=Radio Tone\n"
    "Source=exec:cat tone.mpg\n"
    "Audio=1\n"
    "Scrambled=1\n"
    "[Favorites]\n"
    "Count=1\n";

// The text mixes the case of section names and keys (COUNT, id, [CHANNEL2]) and ends the Video
// line in CR LF, which must not spoil its value. The trailing [Favorites] section has a Count of
// its own, which must not replace the 2 from [channels].
TEST(ChannelList, ReadsEveryKeyWithoutRegardToCase) {
  std::vector<Channel> channels;
  std::string error;
  ASSERT_TRUE(ParseChannelList(kTwoChannels, channels, error)) << error;
  ASSERT_EQ(channels.size(), 2u);
  const Channel& a = channels[0];
  EXPECT_EQ(a.id, 7u);
  EXPECT_EQ(a.name, "Test Card");
  EXPECT_EQ(a.source, "media/test_card.mpg");
  EXPECT_EQ(a.video, 1);
  EXPECT_EQ(a.audio, 1);
  EXPECT_EQ(a.audioCodings, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(a.audioTrack, 1);
  EXPECT_EQ(a.signal, 85);
  EXPECT_FALSE(a.scrambled);
  const Channel& b = channels[1];
  EXPECT_EQ(b.id, 9u);
  EXPECT_EQ(b.video, 0);  // missing keys: no video, full signal
  EXPECT_EQ(b.signal, 100);
  EXPECT_TRUE(b.scrambled);
  EXPECT_TRUE(b.audioCodings.empty());
}

TEST(ChannelList, RefusesBrokenFilesWithAReason) {
  const std::string head = "[Channels]\nCount=1\n[Channel1]\n";
  // A complete channel with only the three required keys, so a row that appends one more line
  // fails on that line alone.
  const std::string ok = "Id=1\nName=A\nSource=a.mpg\n";
  struct Case {
    std::string text;
    const char* reason;
  };
  // The numbers sit just past the limits: 129 channels, 65 characters in a name, a signal of 101.
  // The last row passes its length, 8, because a string built from the bare literal would stop at
  // the first zero byte; the literal is split after \x7f because E would otherwise count as
  // another hex digit.
  const Case cases[] = {
      {"", "no [Channels]"},
      {"[Channels]\nCount=0\n", "Count=0"},
      {"[Channels]\nCount=129\n", "Count=129"},
      {"[Channels]\nCount=two\n", "Count=two"},
      {"[Channels]\nCount=2\n[Channel1]\n" + ok, "no [Channel2]"},
      {head + "Name=A\nSource=a.mpg\n", "has no Id"},
      {head + "Id=0\nName=A\nSource=a.mpg\n", "Id=0"},
      {head + "Id=-3\nName=A\nSource=a.mpg\n", "Id=-3"},
      {"[Channels]\nCount=2\n[Channel1]\n" + ok + "[Channel2]\n" + ok, "used twice"},
      {head + "Id=1\nSource=a.mpg\n", "has no Name"},
      {head + "Id=1\nName=" + std::string(65, 'x') + "\nSource=a.mpg\n", "longer than 64"},
      {head + "Id=1\nName=A\n", "has no Source"},
      {head + ok + "Signal=101\n", "Signal=101"},
      {head + ok + "AudioCodings=0,x\n", "AudioCodings=0,x"},
      {head + ok + "AudioCodings=16\n", "AudioCodings=16"},
      {"Count=1\n", "line 1: key outside any section"},
      {"[Channels\n", "line 1: broken section"},
      {"[Channels]\nthis is no key\n", "line 2"},
      {std::string("\x7f"
                   "ELF\x02\x01\x00\x00",
                   8),
       "binary"},
  };
  for (const Case& c : cases) {
    std::vector<Channel> channels;
    std::string error;
    EXPECT_FALSE(ParseChannelList(c.text, channels, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << "error \"" << error << "\" for " << c.text;
    // A refusal leaves no half-read list, even where [Channel1] was good and only [Channel2] is
    // missing or repeats its Id.
    EXPECT_TRUE(channels.empty());
  }
  // A name of exactly 64 characters is fine.
  std::vector<Channel> channels;
  std::string error;
  EXPECT_TRUE(ParseChannelList(head + "Id=1\nName=" + std::string(64, 'x') + "\nSource=a\n",
                               channels, error))
      << error;
}

TEST(ChannelList, FileSourcesLieBesideTheFile) {
  const std::string path = testing::TempDir() + "/dvbcore_channels_test.ini";
  {
    std::ofstream f(path);
    f << kTwoChannels;
  }
  std::vector<Channel> channels;
  std::string error;
  ASSERT_TRUE(LoadChannelFile(path, channels, error)) << error;
  // Cut at the last slash: with a TempDir of /tmp/ the path is /tmp//dvbcore_channels_test.ini,
  // the folder /tmp/ and the expected source /tmp//media/test_card.mpg, so doubled slashes are
  // kept.
  const std::string folder = path.substr(0, path.find_last_of('/'));
  EXPECT_EQ(channels[0].source, folder + "/media/test_card.mpg");
  EXPECT_EQ(channels[1].source, "exec:cat tone.mpg");
  std::remove(path.c_str());

  EXPECT_FALSE(LoadChannelFile(path, channels, error));
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;  // the line names the file
}

TEST(ChannelList, TellsLiveSourcesFromProgramStreams) {
  struct Case {
    const char* source;
    bool url, live;
  } cases[] = {
      {"udp://239.1.1.1:1234", true, true},
      {"rtp://@239.1.1.1:5004", true, true},
      {"http://tuner.local/stream.ts", true, true},
      {"HTTPS://example.test/live/index.m3u8", true, true},
      {"srt://head-end:9000?mode=caller", true, true},
      {"rist://239.0.0.1:1968", true, true},
      {"rtsp://192.168.1.5/?src=1&freq=11494", true, true},
      {"dvb:channels.conf#Das Erste", true, true},
      {"/dev/dvb/adapter0/dvr0.ts", false, true},
      {"recordings/news.TS", false, true},
      {"media/live.m3u8", false, true},
      {"media/test_card.mpg", false, false},  // the pack reader's own
      {"exec:ffmpeg -i udp://x -f dvd -", false, false},
      {"c:/media/a.mpg", false, false},
      {"://no-scheme.ts", false, true},
      {"we ird://x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUrl(c.source), c.url) << c.source;
    EXPECT_EQ(IsLiveSource(c.source), c.live) << c.source;
  }
}

TEST(ChannelList, ProgramNamesTheServiceAndUrlsStayAsWritten) {
  const std::string path = testing::TempDir() + "/dvbcore_live_channels_test.ini";
  {
    std::ofstream f(path);
    f << "[Channels]\nCount=3\n"
         "[Channel1]\nId=1\nName=Mux\nSource=udp://239.1.1.1:1234\nProgram=28106\n"
         "[Channel2]\nId=2\nName=Adapter\nSource=dvb:/etc/channels.conf#One\n"
         "[Channel3]\nId=3\nName=File\nSource=rec/a.ts\n";
  }
  std::vector<Channel> channels;
  std::string error;
  ASSERT_TRUE(LoadChannelFile(path, channels, error)) << error;
  std::remove(path.c_str());
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0].program, 28106u);
  EXPECT_EQ(channels[0].source, "udp://239.1.1.1:1234");
  // Without a Program key the field reads as 0.
  EXPECT_EQ(channels[1].program, 0u);
  EXPECT_EQ(channels[1].source, "dvb:/etc/channels.conf#One");
  EXPECT_EQ(channels[2].source, path.substr(0, path.find_last_of('/')) + "/rec/a.ts");

  // 65536 is one more than 16 bits can hold. The other keys are valid, so the refusal can only
  // come from Program.
  EXPECT_FALSE(
      ParseChannelList("[Channels]\nCount=1\n[Channel1]\nId=1\nName=a\nSource=b\n"
                       "Program=65536\n",
                       channels, error));
  EXPECT_NE(error.find("Program"), std::string::npos) << error;
}

}  // namespace
}  // namespace dvbcore
