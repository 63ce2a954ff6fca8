/*
 * Finds the shared libraries in a folder, loads them and keeps those that export the four entry
 * points, together with the numbers and the name from their info record. Only getInfo is called
 * here; init, call and close are left to the holder of the list. A Plugin holds its library as a
 * raw handle that no destructor frees, so the list has to go back through UnloadPlugins.
 */
#include "host/app/plugins.h"

#include <algorithm>
#include <cstring>

#include "platform/module.h"

namespace dvbcore {

namespace {
// The record is 12 bytes and a name; the room past it guards against a
// plug-in that writes a long name.
constexpr size_t kInfoRoom = 4096;
}  // namespace

std::vector<Plugin> LoadPlugins(const std::string& folder,
                                const std::function<void(const std::string&)>& error) {
  std::vector<Plugin> plugins;
  std::vector<std::string> found =
      platform::MatchingFiles(folder + PLATFORM_PATH_SEPARATOR "*" PLATFORM_LIBRARY_SUFFIX);
  std::sort(found.begin(), found.end());
  for (const std::string& path : found) {
    Plugin p;
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    p.file = path.substr(path.find_last_of("/\\") + 1);
    std::string why;
    p.library = platform::LoadLibraryReporting(path, why);
    if (p.library == nullptr) {
      error(path + ": cannot load the plug-in (" + why + ")");
      continue;
    }
    auto entry = [&](const char* name) { return platform::LookupSymbol(p.library, name); };
    p.getInfo = reinterpret_cast<int32_t(DVBCALL*)(void*)>(entry("DVBPLGGetInfo"));
    p.init =
        reinterpret_cast<int32_t(DVBCALL*)(uintptr_t, uintptr_t, uintptr_t)>(entry("DVBPLGInit"));
    p.call = reinterpret_cast<int32_t(DVBCALL*)(uintptr_t, uintptr_t)>(entry("DVBPLGCall"));
    p.close = reinterpret_cast<int32_t(DVBCALL*)(uintptr_t)>(entry("DVBPLGClose"));
    if (!p.getInfo || !p.init || !p.call || !p.close) {
      error(path +
            ": not a plug-in (it lacks one of DVBPLGGetInfo, DVBPLGInit, DVBPLGCall, "
            "DVBPLGClose)");
      platform::FreeLibrary(p.library);
      continue;
    }
    std::vector<uint8_t> record(kInfoRoom, 0);
    p.getInfo(record.data());
    std::memcpy(p.info, record.data(), sizeof p.info);
    const char* name = reinterpret_cast<const char*>(record.data() + 12);
    // Stops at the NUL or after 4083 bytes, so a record filled without a NUL is not read past its
    // end.
    p.name.assign(name, strnlen(name, kInfoRoom - 13));
    plugins.push_back(std::move(p));
  }
  return plugins;
}

void UnloadPlugins(std::vector<Plugin>& plugins) {
  for (Plugin& p : plugins) platform::FreeLibrary(p.library);
  plugins.clear();
}

}  // namespace dvbcore
