#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
  // Copies the text into a string, so that the result does not depend on how long the object
  // returned by Get lives.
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

// Each number is parsed first and then reduced to the low bits its field has room for. For mcTTL
// that is six bits: 100 is 64 + 36 and gives 36, 64 gives 0, and 63 is the largest value that
// stays. The PIDs keep 13 bits, so 8192 becomes 0. The switches keep one bit, so 3 and 7 give 1,
// while 2 and -2 are even and give 0.
TEST_F(SettingsTest, NumbersAreCutByMasksNotClamped) {
  struct Row {
    const char* key;
    const char* text;
    uint32_t expected;
    // A reference to the live field, not a copy, so it shows the value of the load that runs later
    // in the loop.
    const nimbus::Relaxed<uint32_t>& field;
  } rows[] = {
      {"mcTTL", "100", 36, Settings.mcTTL},
      {"mcTTL", "64", 0, Settings.mcTTL},
      {"mcTTL", "63", 63, Settings.mcTTL},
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

// The ports are read as the settings window accepts them: a value outside
// the range gives the default, so that no -1 reaches an SDP and no 0 binds
// a random port.
TEST_F(SettingsTest, PortsOutsideTheirRangeReadAsTheDefault) {
  struct Row {
    const char* key;
    const char* text;
    uint32_t expected;
  } rows[] = {
      {"XNS_PORT", "0", 1400},           {"XNS_PORT", "1", 1},
      {"XNS_PORT", "65535", 65535},      {"XNS_PORT", "65536", 1400},
      {"XNS_PORT", "70000", 1400},       {"XNS_PORT", "-1", 1400},
      {"XNS_PORT", "abc", 1400},         {"HTTP_PORT", "0", 8000},
      {"HTTP_PORT", " 8080", 8080},      {"HTTP_PORT", "  -1", 8000},
      {"HTTP_PORT", "4294975296", 8000},  // wraps to 8000 + 2^32
      {"HTTP_PORT", "65536", 8000},
  };
  for (const Row& r : rows) {
    Settings.Reset();
    Load(std::string("[Nimbusrelayer]\n") + r.key + "=" + r.text + "\n");
    // Both operands are lvalues of one type, so the reference binds to the chosen field itself and
    // sees what was loaded.
    const auto& field = std::string(r.key) == "XNS_PORT" ? Settings.XNS_PORT : Settings.HTTP_PORT;
    EXPECT_EQ(field.Load(), r.expected) << r.key << "=" << r.text;
  }
  // The UDP port is kept as text and has a narrower range than the server ports. The texts that
  // survive are even numbers from 1024 to 65530: 1023 is too low, 65532 too high, and 5001 is odd.
  // An accepted text is not rewritten as a number, so 05000 keeps its leading zero, though the
  // blank before 5004 is dropped on loading.
  struct TextRow {
    const char* text;
    const char* expected;
  } udp[] = {
      {"-1", "5000"},      {"0", "5000"},     {"1023", "5000"},  {"1024", "1024"},
      {"65530", "65530"},  {"65531", "5000"}, {"65532", "5000"}, {"5001", "5000"},
      {"05000", "05000"},  {"abc", "5000"},   {" 5004", "5004"}, {"", "5000"},
      {"655301", "65530"},  // cut to five characters first
  };
  for (const TextRow& r : udp) {
    Settings.Reset();
    Load(std::string("[Nimbusrelayer]\nUDPPort=") + r.text + "\n");
    EXPECT_EQ(Text(TextKey::UDPPort), r.expected) << "UDPPort=" << r.text;
  }
  // Equal server ports stay as they are: the host's log names the clash.
  Load("[Nimbusrelayer]\nXNS_PORT=8000\nHTTP_PORT=8000\n");
  EXPECT_EQ(Settings.XNS_PORT.Load(), 8000u);
  EXPECT_EQ(Settings.HTTP_PORT.Load(), 8000u);
}

// Driven by the table: every field starts at its default, and a value other
// than the default in every field goes through a save and a load unchanged.
TEST_F(SettingsTest, EveryRowOfTheTableRoundTrips) {
  // Every text row of the table needs a sample here. For a key that is missing, samples.at throws
  // and the test fails, so a new text setting must be added to this map too.
  const std::map<std::string, std::string> samples = {
      {"UDPAddress", "239.1.2.3"}, {"UDPPort", "5002"}, {"BindAddress", "10.0.0.7"}};
  nimbus::SettingsRecord fresh;
  for (const nimbus::SettingRow& row : nimbus::SettingTable) {
    SCOPED_TRACE(row.key);
    if (row.number) {
      EXPECT_EQ((fresh.*row.number).Load(), row.numberDefault);
      // Picks a value that differs from the default and still fits the mask. A switch is flipped;
      // other numbers move up by 7, so mcTTL goes from 1 to 8 and AUDIO_PID from 33 to 40.
      uint32_t other = row.mask == 1 ? 1 - row.numberDefault : (row.numberDefault + 7) & row.mask;
      (Settings.*row.number).Store(other);
    } else {
      EXPECT_STREQ(fresh.Get(row.text).text, row.textDefault);
      Settings.Set(row.text, samples.at(row.key).c_str());
    }
  }
  nimbus::SaveSettings();
  const std::string file = dir.Read("Settings.ini");
  Settings.Reset();
  nimbus::LoadSettings();
  for (const nimbus::SettingRow& row : nimbus::SettingTable) {
    SCOPED_TRACE(row.key);
    if (row.number) {
      // Must be the same formula as in the first loop, since it works out again what was stored
      // there.
      const uint32_t other =
          row.mask == 1 ? 1 - row.numberDefault : (row.numberDefault + 7) & row.mask;
      EXPECT_EQ((Settings.*row.number).Load(), other);
      // The line end is part of the search, so that mcTTL=8 is not found inside mcTTL=80.
      EXPECT_NE(file.find(std::string(row.key) + "=" + std::to_string(other) + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(Text(row.text), samples.at(row.key));
    }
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
  // A null pointer is stored as an empty text.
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
      // Decided anew at each header, so the next section ends the collection.
      inside = line == "[Nimbusrelayer]";
      continue;
    }
    if (inside && line.find('=') != std::string::npos) keys.push_back(line);
  }
  return keys;
}

TEST_F(SettingsTest, SaveWritesAllFifteenKeysInOrderAndReadsBackUnchanged) {
  // Several values sit at the upper limit of their field, such as 63, 8191, 65535 and the
  // addresses of 15 characters, so a field or mask that is too narrow would show.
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
            (std::vector<std::string>{"BindAddress=192.168.100.200", "UDPAddress=239.255.255.250",
                                      "UDPPort=65530", "mcTTL=63", "mcProto=1", "mcStreamType=0",
                                      "AUDIO_PID=8191", "VIDEO_PID=100", "PMT_PID=4096",
                                      "AudioOnlyStream=1", "EnableXNS=1", "EnableHTTP=1",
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
  // The text before and after the plugin's section is compared byte for byte, the comment and the
  // blank line included.
  EXPECT_EQ(text.substr(0, host.size()), host);
  EXPECT_EQ(text.substr(text.size() - after.size()), after);
  EXPECT_EQ(KeysOfSection(text).size(), 16u);  // fifteen and HTTPContentLength
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 123456789u);
  // The first and the last occurrence are the same, so the save has kept the key without writing
  // it a second time.
  EXPECT_EQ(text.find("HTTPContentLength"), text.rfind("HTTPContentLength"));
  Settings.Reset();
  nimbus::LoadSettings();
  EXPECT_EQ(Settings.mcTTL.Load(), 7u);

  // Read afresh at each use: a hand edit is seen at once.
  dir.Write("Settings.ini", "[NIMBUSRELAYER]\nhttpcontentlength= 42\n");
  EXPECT_EQ(nimbus::ReadHttpContentLength(), 42u);
}

// A save killed at any moment (kill -9 in a loop of saves) leaves the old
// section or the new one, whole, with the host's sections byte for byte;
// the next start removes what the killed save left beside the file.
TEST_F(SettingsTest, AKilledSaveLeavesTheOldSectionOrTheNewOne) {
  const std::string host = "; written by the host\n[Host]\nLastChannel=4\n\n";
  const std::string after = "[Plugins]\nOrder=Nimbusrelayer.so\n";
  // The two records the saves alternate between, as whole files.
  auto fill = [](uint32_t n) {
    Settings.mcTTL.Store(n);
    Settings.AUDIO_PID.Store(100 + n);
    Settings.VIDEO_PID.Store(200 + n);
    Settings.PMT_PID.Store(300 + n);
    Settings.XNS_PORT.Store(1400 + n);
    Settings.HTTP_PORT.Store(8000 + n);
    Settings.EnableXNS.Store(n & 1);
    Settings.Set(TextKey::UDPPort, n == 1 ? "5002" : "5004");
  };
  std::string files[2];
  for (uint32_t n : {1u, 2u}) {
    dir.Write("Settings.ini", host + "[Nimbusrelayer]\nHTTPContentLength=777\n" + after);
    fill(n);
    nimbus::SaveSettings();
    files[n - 1] = dir.Read("Settings.ini");
  }
  ASSERT_NE(files[0], files[1]);

  int leftovers = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    dir.Write("Settings.ini", files[trial % 2]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint32_t i = 0;; ++i) {
        fill(1 + (i % 2));
        nimbus::SaveSettings();
      }
    }
    // Some saves in, at a moment that differs from trial to trial.
    usleep(static_cast<useconds_t>(20000 + 997 * trial));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string now = dir.Read("Settings.ini");
    EXPECT_TRUE(now == files[0] || now == files[1]) << now;

    size_t files_in_folder = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      (void)e;
      ++files_in_folder;
    }
    if (files_in_folder > 1) ++leftovers;
    // The next start, over a minute later: leftovers that fresh may be
    // another process's save under way, so they stay until then.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      const time_t then = time(nullptr) - 120;
      const utimbuf times{then, then};
      if (e.path().filename() != "Settings.ini") utime(e.path().c_str(), &times);
    }
    Settings.Reset();
    nimbus::LoadSettings();
    EXPECT_EQ(Settings.AUDIO_PID.Load() == 101 || Settings.AUDIO_PID.Load() == 102, true);
    files_in_folder = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      EXPECT_EQ(e.path().filename(), "Settings.ini");
      ++files_in_folder;
    }
    EXPECT_EQ(files_in_folder, 1u);
  }
  std::printf("kill -9 during saves: %d of 30 trials left a temporary file\n", leftovers);
}

// Settings.ini is read only when it is a regular file of at most 16 MiB: a
// pipe (which would block the start), a link to a device (which never
// ends), a folder or a larger file gives the defaults and one line on the
// host's standard error; a save to it fails with the reason and leaves it.
TEST_F(SettingsTest, OnlyARegularFileOfSensibleSizeIsRead) {
  const std::string section = "[Nimbusrelayer]\nmcTTL=9\n";
  const std::string path = dir.File("Settings.ini");
  const auto padded = [&](size_t size) {
    std::string text = section + ";";
    text.resize(size - 1, 'x');
    return text + "\n";
  };
  struct Case {
    const char* kind;
    std::function<void()> make;
    uint32_t ttl;         // what the load gives
    const char* line;     // on standard error; "" for none
    const char* saveWhy;  // the save's reason; nullptr when it succeeds
  } cases[] = {
      {"regular", [&] { dir.Write("Settings.ini", section); }, 9, "", nullptr},
      {"16 MiB", [&] { dir.Write("Settings.ini", padded(16u << 20)); }, 9, "", nullptr},
      {"16 MiB and a byte", [&] { dir.Write("Settings.ini", padded((16u << 20) + 1)); }, 1,
       "is larger than 16 MiB; running on the defaults\n", "File too large"},
      {"pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, 1,
       "is not a regular file; running on the defaults\n", "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, 1,
       "is not a regular file; running on the defaults\n", "not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(path); }, 1,
       "is not a regular file; running on the defaults\n", "not a regular file"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    std::filesystem::remove_all(path);
    tc.make();
    Settings.mcTTL.Store(5);
    ::testing::internal::CaptureStderr();
    nimbus::LoadSettings();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Settings.mcTTL.Load(), tc.ttl);
    if (*tc.line == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, "Nimbusrelayer: " + path + " " + tc.line);
    }
    std::string why;
    EXPECT_EQ(nimbus::SaveSettings(&why), tc.saveWhy == nullptr);
    EXPECT_EQ(why, tc.saveWhy ? tc.saveWhy : "");
  }
  std::filesystem::remove_all(path);
  // A link to the device is still a link, and the folder holds only it.
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  EXPECT_FALSE(nimbus::SaveSettings());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A save to a read-only file fails with the system's reason.
TEST_F(SettingsTest, AFailedSaveGivesTheReason) {
  dir.Write("Settings.ini", "[Nimbusrelayer]\nmcTTL=9\n");
  ASSERT_EQ(chmod(dir.File("Settings.ini").c_str(), 0444), 0);
  std::string why;
  EXPECT_FALSE(nimbus::SaveSettings(&why));
  EXPECT_EQ(why, std::strerror(EACCES));
  EXPECT_EQ(dir.Read("Settings.ini"), "[Nimbusrelayer]\nmcTTL=9\n");
}

TEST(SettingsPathTest, LiesBesideTheLibraryOfTheHostServices) {
  // In this test program the host's services are the fake host, linked in.
  char program[PATH_MAX] = {};
  // readlink writes no terminator. The zeroed buffer and the size of one less make sure that the
  // path ends with one.
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  std::string expected = std::string(program);
  // Keeps everything up to and including the last slash, so /a/b/test becomes /a/b/Settings.ini.
  expected = expected.substr(0, expected.rfind('/') + 1) + "Settings.ini";
  nimbus::FormSettingsPath();
  EXPECT_EQ(std::string(nimbus::SettingsPath), expected);
  nimbus::SettingsPath[0] = '\0';
}

// The parser skips leading blanks, takes an optional sign and stops at the first character that is
// not a digit. Without digits, or for a null pointer, the result is 0 and not an error.
TEST(ParseDecimalTest, BlanksSignDigits) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"  -12abc", -12}, {"abc", 0}, {"", 0}, {" +5000", 5000}, {"65530", 65530}};
  for (const Case& c : cases) EXPECT_EQ(nimbus::ParseDecimal(c.text), c.value) << c.text;
  EXPECT_EQ(nimbus::ParseDecimal(nullptr), 0);
}

}  // namespace
