#include "host/app/plugins.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstring>

namespace dvbcore {

namespace {
// The record is 12 bytes and a name; the room past it guards against a
// plug-in that writes a long name.
constexpr size_t kInfoRoom = 4096;
}  // namespace

std::vector<Plugin> LoadPlugins(const std::string& folder,
                                const std::function<void(const std::string&)>& error) {
  std::vector<Plugin> plugins;
  glob_t found{};
  const std::string pattern = folder + "/*.so";
  if (glob(pattern.c_str(), 0, nullptr, &found) != 0) {
    globfree(&found);
    return plugins;
  }
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    const std::string path = found.gl_pathv[i];
    Plugin p;
    p.file = path.substr(path.find_last_of('/') + 1);
    p.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.library == nullptr) {
      const char* why = dlerror();
      error(path + ": cannot load the plug-in (" + (why ? why : "unknown error") + ")");
      continue;
    }
    p.getInfo = reinterpret_cast<int32_t (*)(void*)>(dlsym(p.library, "DVBPLGGetInfo"));
    p.init = reinterpret_cast<int32_t (*)(uintptr_t, uintptr_t, uintptr_t)>(
        dlsym(p.library, "DVBPLGInit"));
    p.call = reinterpret_cast<int32_t (*)(uintptr_t, uintptr_t)>(dlsym(p.library, "DVBPLGCall"));
    p.close = reinterpret_cast<int32_t (*)(uintptr_t)>(dlsym(p.library, "DVBPLGClose"));
    if (!p.getInfo || !p.init || !p.call || !p.close) {
      error(path +
            ": not a plug-in (it lacks one of DVBPLGGetInfo, DVBPLGInit, DVBPLGCall, "
            "DVBPLGClose)");
      dlclose(p.library);
      continue;
    }
    std::vector<uint8_t> record(kInfoRoom, 0);
    p.getInfo(record.data());
    std::memcpy(p.info, record.data(), sizeof p.info);
    const char* name = reinterpret_cast<const char*>(record.data() + 12);
    p.name.assign(name, strnlen(name, kInfoRoom - 13));
    plugins.push_back(std::move(p));
  }
  globfree(&found);
  return plugins;
}

void UnloadPlugins(std::vector<Plugin>& plugins) {
  for (Plugin& p : plugins)
    if (p.library) dlclose(p.library);
  plugins.clear();
}

}  // namespace dvbcore
