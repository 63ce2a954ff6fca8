#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "plugin/lifecycle.h"
#include "plugin/state.h"

namespace {

using fakehost::TempFolder;
using nimbus::Settings;
using nimbus::TextKey;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Reset();
    std::strcpy(nimbus::SettingsPath, dir.File("Settings.ini").c_str());
  }
  void TearDown() override {
    Settings.Reset();
    nimbus::SettingsPath[0] = '\0';
  }
  void Load(const std::string& text) {
    dir.Write("Settings.ini", text);
    nimbus::LoadSettings();
  }
  std::string Text(TextKey key) { return Settings.Get(key).text; }

  TempFolder dir;
};

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  Settings.mcTTL.Store(9);  // something to be replaced by the default
  nimbus::LoadSettings();
  EXPECT_EQ(Settings.mcProto.Load(), 0u);       // plain UDP
  EXPECT_EQ(Settings.mcStreamType.Load(), 1u);  // transport stream
  EXPECT_EQ(Settings.mcTTL.Load(), 1u);
  EXPECT_EQ(Settings.AUDIO_PID.Load(), 33u);
  EXPECT_EQ(Settings.VIDEO_PID.Load(), 34u);
  EXPECT_EQ(Settings.PMT_PID.Load(), 32u);
  EXPECT_EQ(Settings.AudioOnlyStream.Load(), 0u);
  EXPECT_EQ(Text(TextKey::UDPAddress), "235.1.1.1");
  EXPECT_EQ(Text(TextKey::UDPPort), "5000");
  EXPECT_EQ(Text(TextKey::BindAddress), "127.0.0.1");
  EXPECT_EQ(Settings.EnableXNS.Load(), 0u);
  EXPECT_EQ(Settings.EnableHTTP.Load(), 0u);
  EXPECT_EQ(Settings.AlwaysBroadcast.Load(), 0u);
  EXPECT_EQ(Settings.XNS_PORT.Load(), 1400u);
  EXPECT_EQ(Settings.HTTP_PORT.Load(), 8000u);
  EXPECT_EQ(Settings.UdpPortNumber(), 5000);
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 0u);
}

TEST_F(SettingsTest, NumbersAreCutByMasksNotClamped) {
  struct Row {
    const char* key;
    const char* text;
    uint32_t expected;
    const nimbus::Relaxed<uint32_t>& field;
  } rows[] = {
      {"mcTTL", "100", 36, Settings.mcTTL},
      {"mcTTL", "64", 0, Settings.mcTTL},
      {"mcTTL", "63", 63, Settings.mcTTL},
      {"XNS_PORT", "70000", 4464, Settings.XNS_PORT},
      {"HTTP_PORT", "  -1", 65535, Settings.HTTP_PORT},
      {"AUDIO_PID", "8192", 0, Settings.AUDIO_PID},
      {"VIDEO_PID", "8191", 8191, Settings.VIDEO_PID},
      {"PMT_PID", "abc", 0, Settings.PMT_PID},  // present but no digits: 0, not 32
      {"mcProto", "3", 1, Settings.mcProto},
      {"mcStreamType", "2", 0, Settings.mcStreamType},
      {"AudioOnlyStream", "7", 1, Settings.AudioOnlyStream},
      {"EnableXNS", "1x", 1, Settings.EnableXNS},
      {"EnableHTTP", "-2", 0, Settings.EnableHTTP},
      {"AlwaysBroadcast", "  +1", 1, Settings.AlwaysBroadcast},
  };
  for (const Row& r : rows) {
    Settings.Reset();
    Load(std::string("[Nimbusrelayer]\n") + r.key + "=" + r.text + "\n");
    EXPECT_EQ(r.field.Load(), r.expected) << r.key << "=" << r.text;
  }
}

TEST_F(SettingsTest, TextsAreCutToTheRoomOfTheirField) {
  Load(
      "[nimbusrelayer]\n"
      "UDPAddress=239.255.255.250.12\n"  // 20 characters
      "UDPPort=655301\n"
      "BindAddress=host.example.invalid\n");
  EXPECT_EQ(Text(TextKey::UDPAddress), "239.255.255.250");
  EXPECT_EQ(Text(TextKey::UDPPort), "65530");
  EXPECT_EQ(Text(TextKey::BindAddress), "host.example.in");
  EXPECT_EQ(Settings.UdpPortNumber(), 65530);
  // Values set in memory are cut the same way.
  Settings.Set(TextKey::UDPPort, " 5004x");
  EXPECT_EQ(Text(TextKey::UDPPort), " 5004");
  EXPECT_EQ(Settings.UdpPortNumber(), 5004);
  Settings.Set(TextKey::UDPAddress, nullptr);
  EXPECT_EQ(Text(TextKey::UDPAddress), "");
}

// The keys of section "Nimbusrelayer" of the file, in file order.
std::vector<std::string> KeysOfSection(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[Nimbusrelayer]";
      continue;
    }
    if (inside && line.find('=') != std::string::npos) keys.push_back(line);
  }
  return keys;
}

TEST_F(SettingsTest, SaveWritesAllFifteenKeysInOrderAndReadsBackUnchanged) {
  Settings.mcProto.Store(1);
  Settings.mcStreamType.Store(0);
  Settings.mcTTL.Store(63);
  Settings.AUDIO_PID.Store(8191);
  Settings.VIDEO_PID.Store(100);
  Settings.PMT_PID.Store(4096);
  Settings.AudioOnlyStream.Store(1);
  Settings.EnableXNS.Store(1);
  Settings.EnableHTTP.Store(1);
  Settings.AlwaysBroadcast.Store(1);
  Settings.XNS_PORT.Store(65535);
  Settings.HTTP_PORT.Store(8080);
  Settings.Set(TextKey::UDPAddress, "239.255.255.250");
  Settings.Set(TextKey::UDPPort, "65530");
  Settings.Set(TextKey::BindAddress, "192.168.100.200");
  nimbus::SaveSettings();

  EXPECT_EQ(KeysOfSection(dir.Read("Settings.ini")),
            (std::vector<std::string>{
                "BindAddress=192.168.100.200", "UDPAddress=239.255.255.250", "UDPPort=65530",
                "mcTTL=63", "mcProto=1", "mcStreamType=0", "AUDIO_PID=8191", "VIDEO_PID=100",
                "PMT_PID=4096", "AudioOnlyStream=1", "EnableXNS=1", "EnableHTTP=1",
                "AlwaysBroadcast=1", "XNS_PORT=65535", "HTTP_PORT=8080"}));

  Settings.Reset();
  nimbus::LoadSettings();
  EXPECT_EQ(Settings.mcProto.Load(), 1u);
  EXPECT_EQ(Settings.mcStreamType.Load(), 0u);
  EXPECT_EQ(Settings.mcTTL.Load(), 63u);
  EXPECT_EQ(Settings.AUDIO_PID.Load(), 8191u);
  EXPECT_EQ(Settings.VIDEO_PID.Load(), 100u);
  EXPECT_EQ(Settings.PMT_PID.Load(), 4096u);
  EXPECT_EQ(Settings.AudioOnlyStream.Load(), 1u);
  EXPECT_EQ(Settings.EnableXNS.Load(), 1u);
  EXPECT_EQ(Settings.EnableHTTP.Load(), 1u);
  EXPECT_EQ(Settings.AlwaysBroadcast.Load(), 1u);
  EXPECT_EQ(Settings.XNS_PORT.Load(), 65535u);
  EXPECT_EQ(Settings.HTTP_PORT.Load(), 8080u);
  EXPECT_EQ(Text(TextKey::UDPAddress), "239.255.255.250");
  EXPECT_EQ(Text(TextKey::UDPPort), "65530");
  EXPECT_EQ(Text(TextKey::BindAddress), "192.168.100.200");
}

TEST_F(SettingsTest, SaveKeepsOtherSectionsAndHttpContentLength) {
  const std::string host =
      "; written by the host\n"
      "[Host]\n"
      "LastChannel=4\n"
      "\n";
  const std::string after =
      "[Plugins]\n"
      "Order=Nimbusrelayer.so\n";
  Load(host +
       "[Nimbusrelayer]\n"
       "HTTPContentLength=123456789\n"
       "mcTTL=5\n" +
       after);
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 123456789u);
  Settings.mcTTL.Store(7);  // one change; the save writes every key all the same
  nimbus::SaveSettings();

  std::string text = dir.Read("Settings.ini");
  EXPECT_EQ(text.substr(0, host.size()), host);
  EXPECT_EQ(text.substr(text.size() - after.size()), after);
  EXPECT_EQ(KeysOfSection(text).size(), 16u);  // fifteen and HTTPContentLength
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 123456789u);
  EXPECT_EQ(text.find("HTTPContentLength"), text.rfind("HTTPContentLength"));
  Settings.Reset();
  nimbus::LoadSettings();
  EXPECT_EQ(Settings.mcTTL.Load(), 7u);

  // Read afresh at each use: a hand edit is seen at once.
  dir.Write("Settings.ini", "[NIMBUSRELAYER]\nhttpcontentlength= 42\n");
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 42u);
}

TEST(SettingsPathTest, LiesBesideTheLibraryOfTheHostServices) {
  // In this test program the host's services are the fake host, linked in.
  char program[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  std::string expected = std::string(program);
  expected = expected.substr(0, expected.rfind('/') + 1) + "Settings.ini";
  nimbus::FormSettingsPath();
  EXPECT_EQ(std::string(nimbus::SettingsPath), expected);
  nimbus::SettingsPath[0] = '\0';
}

TEST(ParseDecimalTest, BlanksSignDigits) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"  -12abc", -12}, {"abc", 0}, {"", 0}, {" +5000", 5000}, {"65530", 65530}};
  for (const Case& c : cases) EXPECT_EQ(nimbus::ParseDecimal(c.text), c.value) << c.text;
  EXPECT_EQ(nimbus::ParseDecimal(nullptr), 0);
}

}  // namespace
