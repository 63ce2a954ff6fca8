/*
 * Checks the platform layer's module and thread calls against the real system: the running test
 * program, the C and maths libraries, a fixture library and /proc. The module tests turn an
 * address into a path or a module and compare the answer with the path that /proc gives or with
 * the path used for the load. Files they create go into a temporary folder of the test's own. The
 * thread tests start a body that writes to a local variable of the test, so the join must come
 * before that variable is read or goes out of scope.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/temp_folder.h"
#include "platform/module.h"
#include "platform/thread.h"

namespace {

// Follows the /proc link to the running program; a failed read gives an empty string. readlink
// adds no terminator, so the length comes from its return value.
std::string ProgramFile() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Its address lies inside the test program, which is all the tests need of it.
void Anchor() {}

TEST(ModuleTest, PathsOfTheProgramAndOfALibrary) {
  EXPECT_EQ(platform::ModulePath(nullptr), ProgramFile());
  EXPECT_EQ(platform::ModulePath(reinterpret_cast<const void*>(&Anchor)), ProgramFile());
  // A function of the C library lies in a shared object, found by address.
  std::string libc = platform::ModulePath(reinterpret_cast<const void*>(&getpid));
  EXPECT_NE(libc, ProgramFile());
  EXPECT_EQ(libc.front(), '/');
  EXPECT_NE(libc.find("libc"), std::string::npos) << libc;
}

TEST(ModuleTest, ModuleNamedMatchesTheFileNameOnly) {
  std::string program = ProgramFile();
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  std::string name = program.substr(program.rfind('/') + 1);
  const void* inProgram = reinterpret_cast<const void*>(&Anchor);
  EXPECT_NE(platform::ModuleNamed(name.c_str(), inProgram), nullptr);
  EXPECT_EQ(platform::ModuleNamed("Nimbusrelayer.so", inProgram), nullptr);
  EXPECT_EQ(platform::ModuleNamed(program.c_str(), inProgram), nullptr);  // a path is no name
  EXPECT_EQ(platform::ModuleNamed(name.c_str(), nullptr), nullptr);
  EXPECT_EQ(platform::ModulePath(platform::ModuleNamed(name.c_str(), inProgram)), program);
}

TEST(ModuleTest, LibraryPathIsThePathItWasLoadedBy) {
  // A small library without dependencies, built with the tests.
  std::string program = ProgramFile();
  // The fixture must lie in channel_fixtures beside the test program, whatever the working folder
  // is.
  std::string fixture = program.substr(0, program.rfind('/')) + "/channel_fixtures/good.so";
  fakehost::TempFolder dir;
  ASSERT_TRUE(std::filesystem::copy_file(fixture, dir.File("real.so")));
  // A second copy, not a second link: the loader knows a file by its inode, and would answer a
  // further name for a loaded file with the library already there, under its first path.
  ASSERT_TRUE(std::filesystem::copy_file(fixture, dir.File("relative.so")));
  std::filesystem::create_symlink(dir.File("real.so"), dir.File("alias.so"));

  // Through a link: the link's path, as loaded, not the file it names.
  platform::LibraryHandle linked = platform::LoadLibrary(dir.File("alias.so"));
  ASSERT_NE(linked, nullptr);
  void* fn = platform::LookupSymbol(linked, "GetFavList");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(platform::ModulePath(fn), dir.File("alias.so"));
  EXPECT_NE(platform::ModuleNamed("alias.so", fn), nullptr);
  EXPECT_EQ(platform::ModuleNamed("real.so", fn), nullptr);

  // A relative name is relative to the working folder of the load.
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  platform::LibraryHandle relative = platform::LoadLibrary("./relative.so");
  // Going back before the assertion keeps a failed load from leaving later tests in the temporary
  // folder. It also means that the path below is asked for when "./relative.so" no longer leads to
  // the file.
  std::filesystem::current_path(before);
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(platform::ModulePath(platform::LookupSymbol(relative, "GetFavList")),
            dir.File("relative.so"));
  platform::FreeLibrary(relative);
  platform::FreeLibrary(linked);
}

TEST(ModuleTest, FolderOfKeepsTheLastSlash) {
  EXPECT_EQ(platform::FolderOf("/a/b/libdvbcore.so"), "/a/b/");
  EXPECT_EQ(platform::FolderOf("/x"), "/");
  EXPECT_EQ(platform::FolderOf("plain"), "");
}

TEST(ModuleTest, LibrariesLoadLookUpAndFree) {
  platform::LibraryHandle lib = platform::LoadLibrary("libm.so.6");
  ASSERT_NE(lib, nullptr);
  auto* cosine = reinterpret_cast<double (*)(double)>(platform::LookupSymbol(lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(platform::LookupSymbol(lib, "no_such_symbol_here"), nullptr);
  platform::FreeLibrary(lib);
  EXPECT_EQ(platform::LoadLibrary("/nonexistent/ch_none.so"), nullptr);
  EXPECT_EQ(platform::LookupSymbol(nullptr, "cos"), nullptr);
}

TEST(ModuleTest, MatchingFilesFollowsThePattern) {
  fakehost::TempFolder dir;
  dir.Write("ch_a.so", "");
  dir.Write("ch_b.so", "");
  dir.Write("other.so", "");
  dir.Write("ch_c.txt", "");
  std::vector<std::string> found = platform::MatchingFiles(dir.Path() + "/ch_*.so");
  // Sorted first, so the test does not depend on the order in which the files are found.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{dir.File("ch_a.so"), dir.File("ch_b.so")}));
  EXPECT_TRUE(platform::MatchingFiles(dir.Path() + "/none_*.so").empty());
}

TEST(ThreadTest, StartRunsTheBodyAndJoinWaitsForIt) {
  std::atomic<int> ran{0};
  platform::Thread t;
  ASSERT_TRUE(platform::StartThread(t, "test-body", [&] {
    // The pause makes it likely that the join begins while the body still runs; a join that did
    // not wait would then find 0 in ran.
    platform::SleepMs(20);
    ran = 1;
  }));
  platform::RaiseToHighestPriority(t);  // without privileges: no effect, no failure
  platform::Join(t);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(t.started);
  platform::Join(t);  // a second join does nothing
}

// The name as top -H and perf read it: the thread's own comm file.
TEST(ThreadTest, StartNamesTheThread) {
  struct Case {
    const char* given;
    const char* shown;
  } cases[] = {
      {"nrl-http-accept", "nrl-http-accept"},      // 15 characters: kept whole
      {"nrl-a-name-too-long", "nrl-a-name-too-"},  // cut to 15
      {"x", "x"},
  };
  for (const Case& c : cases) {
    std::string comm;
    platform::Thread t;
    ASSERT_TRUE(platform::StartThread(t, c.given, [&] {
      // Read inside the body, because the entry under /proc/self/task goes away with the thread.
      // The join then makes comm ready for the test to compare.
      std::ifstream file("/proc/self/task/" + std::to_string(gettid()) + "/comm");
      std::getline(file, comm);
    }));
    platform::Join(t);
    EXPECT_EQ(comm, c.shown) << c.given;
  }
}

}  // namespace
