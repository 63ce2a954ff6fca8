#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "plugin/state.h"
#include "unit/channels/test_paths.h"

namespace nimbus {
namespace {

namespace fs = std::filesystem;

// Group ids that the fixture libraries report (tests/unit/channels/CMakeLists.txt).
constexpr uint32_t kGoodTag = 11;

// The plug-in's folder is a temporary Plugins/ holding a stand-in for the
// plug-in's own file; ModuleHandle points into it, so NRL/ is looked up there.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = channeltest::MakeTempFolder("nimbus_loader_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "Plugins" / "NRL");
    fs::copy_file(channeltest::FixtureFolder() / "good.so", root_ / "Plugins" / "anchor.so");
    anchor_ = dlopen((root_ / "Plugins" / "anchor.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(anchor_, nullptr) << dlerror();
    ModuleHandle = dlsym(anchor_, "GetChList");
    ASSERT_NE(ModuleHandle, nullptr);
  }
  void TearDown() override {
    UnloadChannelSubPlugin();
    ModuleHandle = nullptr;
    if (anchor_) dlclose(anchor_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Places fixture `kind` (good, unconnected, partial) in NRL/ under `name`.
  fs::path Place(const std::string& kind, const std::string& name) {
    fs::path to = root_ / "Plugins" / "NRL" / name;
    fs::copy_file(channeltest::FixtureFolder() / (kind + ".so"), to);
    return to;
  }

  static bool Resident(const fs::path& file) {
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

  // The group id that the loaded library reports, 0 while none is loaded.
  static uint32_t LoadedTag() {
    ChannelListRecord record{};
    if (!SubGetFavList(&record) || record.count != 1) return 0;
    return record.entries[0].id;
  }

  fs::path root_;
  void* anchor_ = nullptr;
};

TEST_F(LoaderTest, KeepsOnlyAConnectedLibraryWithTheWholeInterface) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // fixture, file name
    uint32_t loadedTag;                                      // 0: none loaded
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, 0},
      {"one good library", {{"good", "ch_good.so"}}, kGoodTag},
      {"IsConnected says no", {{"unconnected", "ch_off.so"}}, 0},
      {"FillTpInfo missing", {{"partial", "ch_partial.so"}}, 0},
      {"name outside the pattern", {{"good", "xx_good.so"}}, 0},
      {"good one among rejected ones",
       {{"unconnected", "ch_a.so"},
        {"partial", "ch_b.so"},
        {"good", "ch_c.so"},
        {"partial", "ch_d.so"}},
       kGoodTag},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    for (const auto& entry : fs::directory_iterator(root_ / "Plugins" / "NRL"))
      fs::remove(entry.path());
    std::vector<fs::path> placed;
    for (const auto& [kind, name] : tc.files) placed.push_back(Place(kind, name));

    LoadChannelSubPlugin();
    EXPECT_EQ(SubPluginLoaded.Load(), tc.loadedTag ? 1u : 0u);
    EXPECT_EQ(LoadedTag(), tc.loadedTag);
    // Every library but the one kept has been unloaded again.
    for (size_t i = 0; i < placed.size(); ++i) {
      bool kept =
          tc.loadedTag && tc.files[i].first == "good" && tc.files[i].second.rfind("ch_", 0) == 0;
      EXPECT_EQ(Resident(placed[i]), kept) << placed[i];
    }

    UnloadChannelSubPlugin();
    EXPECT_EQ(SubPluginLoaded.Load(), 0u);
    EXPECT_EQ(LoadedTag(), 0u);
    for (const fs::path& p : placed) EXPECT_FALSE(Resident(p)) << p;
  }
}

// Loading twice keeps one library, not two.
TEST_F(LoaderTest, ReloadReplacesTheLibrary) {
  fs::path good = Place("good", "ch_good.so");
  LoadChannelSubPlugin();
  LoadChannelSubPlugin();
  EXPECT_EQ(LoadedTag(), kGoodTag);
  UnloadChannelSubPlugin();
  EXPECT_FALSE(Resident(good));
}

}  // namespace
}  // namespace nimbus
