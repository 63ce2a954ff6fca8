// Plug-ins: every Plugins/*.so beside the program that exports the four
// entry points DVBPLGGetInfo, DVBPLGInit, DVBPLGCall and DVBPLGClose.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/call.h"

namespace dvbcore {

struct Plugin {
  std::string file;  // file name, without the folder
  void* library = nullptr;
  int32_t(DVBCALL* getInfo)(void*) = nullptr;
  int32_t(DVBCALL* init)(uintptr_t, uintptr_t, uintptr_t) = nullptr;
  int32_t(DVBCALL* call)(uintptr_t, uintptr_t) = nullptr;
  int32_t(DVBCALL* close)(uintptr_t) = nullptr;
  // The info record: three numbers, then the display name.
  uint32_t info[3] = {};
  std::string name;
  bool initialised = false;
};

// Loads the plug-ins of the folder in file-name order and reads their info
// records. A file that cannot be loaded or lacks an entry point is reported
// through `error` (one line naming it) and skipped.
std::vector<Plugin> LoadPlugins(const std::string& folder,
                                const std::function<void(const std::string&)>& error);
// Unloads them (after their close).
void UnloadPlugins(std::vector<Plugin>& plugins);

}  // namespace dvbcore
