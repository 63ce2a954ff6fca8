// Calls into the loaded channel-list sub-plug-in.
#include "channels/sub_plugin.h"

#include <atomic>

#include "plugin/state.h"

namespace nimbus {
namespace {

// Written at start-up and close only, while no connection thread runs.
std::atomic<const SubPluginEntries*> Entries{nullptr};
SubPluginEntries Held{};

}  // namespace

void UseSubPluginEntries(const SubPluginEntries* entries) {
  if (entries) {
    Held = *entries;
    Entries = &Held;
    SubPluginLoaded = 1;
  } else {
    Entries = nullptr;
    SubPluginLoaded = 0;
  }
}

int32_t SubGetFavList(ChannelListRecord* record) {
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
