// Calls into the loaded channel-list sub-plug-in.
#include "channels/sub_plugin.h"

#include <atomic>
#include <string>

#include "platform/module.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

// Written at start-up and close only, while no connection thread runs.
std::atomic<const SubPluginEntries*> Entries{nullptr};
SubPluginEntries Held{};
platform::LibraryHandle Library = nullptr;

constexpr size_t kModulePathRoom = 512;

}  // namespace

// Copies the table into Held first, so the caller's may be a local, as the one in
// LoadChannelSubPlugin is. Entries points at Held only after the copy is complete.
void UseSubPluginEntries(const SubPluginEntries* entries) {
  if (entries) {
    Held = *entries;
    Entries = &Held;
    SubPluginLoaded.Store(1);
  } else {
    Entries = nullptr;
    SubPluginLoaded.Store(0);
  }
}

void LoadChannelSubPlugin() {
  // A repeated load drops the library held before; otherwise its handle would be overwritten and
  // stay open.
  UnloadChannelSubPlugin();
  std::string own = platform::ModulePath(ModuleHandle);
  if (own.size() > kModulePathRoom) own.resize(kModulePathRoom);
  std::string pattern =
      platform::FolderOf(own) + "NRL" PLATFORM_PATH_SEPARATOR "ch_*" PLATFORM_LIBRARY_SUFFIX;
  for (const std::string& file : platform::MatchingFiles(pattern)) {
    platform::LibraryHandle lib = platform::LoadLibrary(file);
    if (!lib) continue;
    auto isConnected = reinterpret_cast<int32_t (*)()>(platform::LookupSymbol(lib, "IsConnected"));
    // A library without IsConnected, or whose IsConnected returns 0, is freed below and the next
    // file is tried. The first one that passes both checks stays open, since the entry points lie
    // in it.
    if (isConnected && isConnected() != 0) {
      SubPluginEntries found{
          isConnected,
          reinterpret_cast<decltype(found.GetFavList)>(platform::LookupSymbol(lib, "GetFavList")),
          reinterpret_cast<decltype(found.GetChList)>(platform::LookupSymbol(lib, "GetChList")),
          reinterpret_cast<decltype(found.FillTpInfo)>(platform::LookupSymbol(lib, "FillTpInfo")),
      };
      // A library without the whole interface cannot serve the pages and the
      // switch alike; the next one may.
      if (found.GetFavList && found.GetChList && found.FillTpInfo) {
        Library = lib;
        UseSubPluginEntries(&found);
        return;
      }
    }
    platform::FreeLibrary(lib);
  }
}

void UnloadChannelSubPlugin() {
  // The entry points go before the library they point into, so that Entries does not lead into
  // unloaded code.
  UseSubPluginEntries(nullptr);
  if (Library) {
    platform::FreeLibrary(Library);
    Library = nullptr;
  }
}

int32_t SubGetFavList(ChannelListRecord* record) {
  // One read of the atomic, so that the test and the call use the same pointer. A table from
  // UseSubPluginEntries may lack an entry; the call then gives 0 as well.
  const SubPluginEntries* e = Entries;
  return e && e->GetFavList ? e->GetFavList(record, 0) : 0;
}

int32_t SubGetChList(uint32_t groupId, ChannelListRecord* record, uint32_t page) {
  const SubPluginEntries* e = Entries;
  return e && e->GetChList ? e->GetChList(groupId, record, page) : 0;
}

int32_t SubFillTpInfo(uint32_t channelId, void* hostParamBlock) {
  const SubPluginEntries* e = Entries;
  return e && e->FillTpInfo ? e->FillTpInfo(channelId, hostParamBlock) : 0;
}

}  // namespace nimbus
