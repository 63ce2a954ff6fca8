// The built ch_favorites.so, loaded from a copy of the dist layout in a
// temporary folder: ROOT/libdvbcore.so, ROOT/Plugins/NRL/ch_favorites.so,
// ROOT/channels.ini (written by each test), ROOT/media/present.mpg.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channels/sub_plugin.h"
#include "unit/channels/test_paths.h"

namespace nimbus {
namespace {

namespace fs = std::filesystem;

struct IniChannel {
  uint32_t id;
  std::string name;
  std::string source = "media/present.mpg";
  int video = 1, audio = 1, scrambled = 0;
};
struct IniGroup {
  uint32_t id;
  std::string name;
  std::string channels;  // as written: "1,2,3"
};

std::string IniText(const std::vector<IniChannel>& channels, const std::vector<IniGroup>& groups) {
  std::ostringstream o;
  o << "[Channels]\nCount=" << channels.size() << "\n";
  for (size_t i = 0; i < channels.size(); ++i) {
    const IniChannel& c = channels[i];
    o << "[Channel" << i + 1 << "]\nId=" << c.id << "\nName=" << c.name << "\nSource=" << c.source
      << "\nVideo=" << c.video << "\nAudio=" << c.audio << "\nAudioCodings=0\nAudioTrack=0\n"
      << "Signal=85\nScrambled=" << c.scrambled << "\n";
  }
  o << "[Favorites]\nCount=" << groups.size() << "\n";
  for (size_t i = 0; i < groups.size(); ++i)
    o << "[Favorite" << i + 1 << "]\nId=" << groups[i].id << "\nName=" << groups[i].name
      << "\nChannels=" << groups[i].channels << "\n";
  return o.str();
}

// The id of a packed entry, by value (a reference to it would be misaligned).
uint32_t IdOf(const ChannelListEntry& e) {
  return e.id;
}

// Channels first..last as "first,first+1,...".
std::string IdRange(uint32_t first, uint32_t last) {
  std::string s;
  for (uint32_t id = first; id <= last; ++id) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

std::vector<IniChannel> NumberedChannels(uint32_t count) {
  std::vector<IniChannel> list;
  for (uint32_t id = 1; id <= count; ++id) list.push_back({id, "Channel " + std::to_string(id)});
  return list;
}

// One copy of the library per test program: the core library is shared by
// name once loaded, so every test uses this one folder and rewrites its
// channels.ini (the library reads the file again when it changes).
class FavoritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = channeltest::MakeTempFolder("nimbus_favorites_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "Plugins" / "NRL");
    fs::create_directories(root_ / "media");
    fs::copy_file(channeltest::DistFolder() / "libdvbcore.so", root_ / "libdvbcore.so");
    fs::copy_file(channeltest::DistFolder() / "Plugins" / "NRL" / "ch_favorites.so",
                  root_ / "Plugins" / "NRL" / "ch_favorites.so");
    std::ofstream(root_ / "media" / "present.mpg") << "pack";
    WriteIni(IniText(NumberedChannels(1), {}));
    library_ =
        dlopen((root_ / "Plugins" / "NRL" / "ch_favorites.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    entries_.IsConnected =
        reinterpret_cast<decltype(entries_.IsConnected)>(dlsym(library_, "IsConnected"));
    entries_.GetFavList =
        reinterpret_cast<decltype(entries_.GetFavList)>(dlsym(library_, "GetFavList"));
    entries_.GetChList =
        reinterpret_cast<decltype(entries_.GetChList)>(dlsym(library_, "GetChList"));
    entries_.FillTpInfo =
        reinterpret_cast<decltype(entries_.FillTpInfo)>(dlsym(library_, "FillTpInfo"));
  }
  static void TearDownTestSuite() {
    if (library_) dlclose(library_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    ASSERT_NE(library_, nullptr);
    ASSERT_TRUE(entries_.IsConnected && entries_.GetFavList && entries_.GetChList &&
                entries_.FillTpInfo);
  }

  // Whole-file replacement, as an editor or make-media would leave it.
  static void WriteIni(const std::string& text) {
    fs::path tmp = root_ / "channels.ini.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, root_ / "channels.ini");
  }

  static int32_t Pages(uint32_t group, uint32_t page, ChannelListRecord& record) {
    record.count = 0;
    return entries_.GetChList(group, &record, page);
  }

  static inline fs::path root_;
  static inline void* library_ = nullptr;
  static inline SubPluginEntries entries_{};
};

TEST_F(FavoritesTest, ExportsExactlyTheFourEntryPoints) {
  // Nothing else of the library's code is visible to the host.
  std::string cmd = "nm -D --defined-only '" +
                    (root_ / "Plugins" / "NRL" / "ch_favorites.so").string() +
                    "' | awk '{print $3}' | sort | tr '\\n' ' '";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[512] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(out, n), "FillTpInfo GetChList GetFavList IsConnected ");
}

TEST_F(FavoritesTest, IsConnectedWhileTheFileListsChannels) {
  WriteIni(IniText(NumberedChannels(2), {}));
  EXPECT_NE(entries_.IsConnected(), 0);
  WriteIni(IniText({}, {{1, "Empty", ""}}));
  EXPECT_EQ(entries_.IsConnected(), 0);
  // Windows line ends and a byte-order mark, as a Windows editor saves it.
  std::string text = IniText(NumberedChannels(2), {});
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.insert(at, "\r");
  WriteIni("\xEF\xBB\xBF" + text);
  EXPECT_NE(entries_.IsConnected(), 0);
  uint8_t block[72];
  EXPECT_EQ(entries_.FillTpInfo(2, block), 1);
}

TEST_F(FavoritesTest, GroupsInFileOrderWithoutIdZeroOrRepeats) {
  const std::string longName(70, 'x');
  WriteIni(IniText(NumberedChannels(3), {{7, "Essentials", "1,2"},
                                         {0, "Never offered", "1"},
                                         {9, longName, "3"},
                                         {7, "Repeated id", "3"},
                                         {4, "News & <More>", ""}}));
  ChannelListRecord record{};
  record.count = 0;
  ASSERT_NE(entries_.GetFavList(&record, 0), 0);
  ASSERT_EQ(record.count, 3);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {7, "Essentials"}, {9, std::string(64, 'x')}, {4, "News & <More>"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(IdOf(record.entries[i]), want[i].first);
    EXPECT_EQ(record.entries[i].name[64], '\0');
    EXPECT_EQ(std::string(record.entries[i].name), want[i].second);
  }
}

TEST_F(FavoritesTest, PagesOfEighty) {
  WriteIni(IniText(NumberedChannels(200), {{1, "Eighty", IdRange(1, 80)},
                                           {2, "Eighty-one", IdRange(1, 81)},
                                           {3, "Twice eighty", IdRange(1, 160)},
                                           {4, "Empty", ""},
                                           {5, "Some unknown", "0,1,999,2,,x,3"}}));
  struct Case {
    uint32_t group, page;
    int32_t pages;         // result; 0 for failure
    int32_t count;         // entries on the page
    uint32_t first, last;  // ids of the page's first and last entries
  };
  // clang-format off
  const std::vector<Case> cases = {
      {1, 0, 1, 80, 1, 80},  {1, 1, 0, 0, 0, 0},        // exactly one full page
      {2, 0, 2, 80, 1, 80},  {2, 1, 2, 1, 81, 81},      // one over
      {3, 0, 2, 80, 1, 80},  {3, 1, 2, 80, 81, 160}, {3, 2, 0, 0, 0, 0},
      {4, 0, 1, 0, 0, 0},                               // empty group: one empty page
      {5, 0, 1, 3, 1, 3},                               // ids 0 and unknown skipped
      {6, 0, 0, 0, 0, 0},  {0, 0, 0, 0, 0, 0},          // unknown group, group 0
      {3, 0xFFFFFFFF, 0, 0, 0, 0},
  };
  // clang-format on
  for (const Case& tc : cases) {
    SCOPED_TRACE("group " + std::to_string(tc.group) + " page " + std::to_string(tc.page));
    ChannelListRecord record{};
    EXPECT_EQ(Pages(tc.group, tc.page, record), tc.pages);
    EXPECT_EQ(record.count, tc.count);
    if (tc.count > 0) {
      EXPECT_EQ(IdOf(record.entries[0]), tc.first);
      EXPECT_EQ(IdOf(record.entries[tc.count - 1]), tc.last);
      EXPECT_STREQ(record.entries[0].name, ("Channel " + std::to_string(tc.first)).c_str());
    }
  }
}

TEST_F(FavoritesTest, ChannelFlags) {
  struct Case {
    IniChannel channel;
    uint8_t flags;  // bit 0 video, bit 1 no letter, bit 2 red marker
  };
  const std::vector<Case> cases = {
      {{1, "Audio and video"}, 1},
      {{2, "Radio", "media/present.mpg", 0, 1, 0}, 0},
      {{3, "Video only", "media/present.mpg", 1, 0, 0}, 1},
      {{4, "Nothing to show", "media/present.mpg", 0, 0, 0}, 2},
      {{5, "Scrambled", "media/present.mpg", 1, 1, 1}, 4 | 1},
      {{6, "Missing file", "media/absent.mpg", 1, 1, 0}, 4 | 1},
      {{7, "Radio, scrambled", "media/present.mpg", 0, 1, 1}, 4},
      {{8, "No source", "", 0, 1, 0}, 4},
      {{9, "Command", "exec:cat /dev/null", 1, 1, 0}, 1},
      {{10, "Absolute path", (root_ / "media" / "present.mpg").string(), 1, 1, 0}, 1},
  };
  std::vector<IniChannel> channels;
  for (const Case& tc : cases) channels.push_back(tc.channel);
  WriteIni(IniText(channels, {{1, "All", IdRange(1, static_cast<uint32_t>(cases.size()))}}));

  ChannelListRecord record{};
  ASSERT_EQ(Pages(1, 0, record), 1);
  ASSERT_EQ(record.count, static_cast<int32_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].channel.name);
    EXPECT_EQ(IdOf(record.entries[i]), cases[i].channel.id);
    EXPECT_EQ(record.entries[i].flags, cases[i].flags);
  }
}

TEST_F(FavoritesTest, FillTpInfoWritesTheTuningData) {
  WriteIni(IniText({{5, "Five"}, {0x01020304, "Big id"}}, {}));
  struct Case {
    uint32_t id;
    int32_t result;
    std::vector<uint8_t> head;  // first 8 bytes of the block afterwards
  };
  const std::vector<Case> cases = {
      // "NRTP", then the id little-endian; the rest of the 72 bytes zero.
      {5, 1, {'N', 'R', 'T', 'P', 0x05, 0x00, 0x00, 0x00}},
      {0x01020304, 1, {'N', 'R', 'T', 'P', 0x04, 0x03, 0x02, 0x01}},
      // Unknown ids and id 0 leave the block as it was.
      {6, 0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {0, 0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    std::vector<uint8_t> block(100, 0xAA);
    EXPECT_EQ(entries_.FillTpInfo(tc.id, block.data()), tc.result);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8), tc.head);
    uint8_t rest = tc.result ? 0x00 : 0xAA;
    for (size_t i = 8; i < 72; ++i) EXPECT_EQ(block[i], rest) << i;
    for (size_t i = 72; i < block.size(); ++i) EXPECT_EQ(block[i], 0xAA) << i;  // table untouched
  }
}

// Readers on several threads while the file is replaced: every answer comes
// whole from one version of the file, never a mix or a failure.
TEST_F(FavoritesTest, ConcurrentCallsWhileTheFileChanges) {
  auto version = [](uint32_t size) {
    std::vector<IniChannel> list = NumberedChannels(size);
    for (IniChannel& c : list) c.name = "V" + std::to_string(size);
    return IniText(list, {{1, "All", IdRange(1, size)}});
  };
  WriteIni(version(100));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        ChannelListRecord record{};
        uint32_t page = static_cast<uint32_t>(t % 2);
        int32_t pages = Pages(1, page, record);
        // 100 channels: 2 pages of 80 and 20; 160 channels: 2 pages of 80.
        bool whole = pages == 2 && record.count > 0;
        if (whole) {
          std::string name = record.entries[0].name;
          int32_t want = name == "V100" ? (page == 0 ? 80 : 20) : name == "V160" ? 80 : -1;
          whole =
              record.count == want && std::string(record.entries[record.count - 1].name) == name;
        }
        uint8_t block[72];
        if (!whole || entries_.FillTpInfo(1, block) != 1) ++bad;
        ++calls;
      }
    });
  }
  for (int i = 0; i < 40; ++i) WriteIni(version(i % 2 ? 100 : 160));
  // Let the readers run a while longer (with a deadline), then stop them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace nimbus
