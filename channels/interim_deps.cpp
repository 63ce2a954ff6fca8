// Interim stand-ins for the platform layers and the table re-read, so that
// this folder links and its tests run before those land. Removed when the
// real ones are merged.
#include <dlfcn.h>
#include <glob.h>
#include <time.h>
#include <unistd.h>

#include "platform/module.h"
#include "platform/thread.h"
#include "plugin/state.h"

namespace platform {

std::string ModulePath(ModuleHandle module) {
  Dl_info info{};
  if (module && dladdr(module, &info) && info.dli_fname) return info.dli_fname;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

LibraryHandle LoadLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* LookupSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
void FreeLibrary(LibraryHandle library) { if (library) dlclose(library); }

std::vector<std::string> MatchingFiles(const std::string& pattern) {
  std::vector<std::string> files;
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return files;
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace platform

namespace nimbus {
void RefreshChannelTable() { DVBParams(HostParamBlock, kReadChannelTableCode); }
}  // namespace nimbus
