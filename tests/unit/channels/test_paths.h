// Paths the channel tests share: the build's folders, found from the test
// program's own place (build/tests/unit_tests), and fresh temporary folders.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace channeltest {

inline std::filesystem::path TestProgramFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// build/dist, where the favourites library and the core library are built.
inline std::filesystem::path DistFolder() {
  return TestProgramFolder().parent_path() / "dist";
}

// The loader's fixture libraries.
inline std::filesystem::path FixtureFolder() {
  return TestProgramFolder() / "channel_fixtures";
}

inline std::filesystem::path MakeTempFolder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

}  // namespace channeltest
