// Channel-list sub-plug-ins (NRL/ch_*.so beside the plug-in).
#pragma once

#include <cstdint>

namespace nimbus {

#pragma pack(push, 1)
struct ChannelListEntry {
  uint32_t id;    // group id or channel id
  uint8_t flags;  // channels: bit 0 video, bit 1 no letter, bit 2 red marker
  uint8_t unused[3];
  char name[65];  // NUL-terminated
};
struct ChannelListRecord {
  int32_t count;  // entries filled, 0 to 80
  ChannelListEntry entries[80];
};
#pragma pack(pop)
static_assert(sizeof(ChannelListEntry) == 73);
static_assert(sizeof(ChannelListRecord) == 5844);

// The four exports of a sub-plug-in.
struct SubPluginEntries {
  int32_t (*IsConnected)();
  int32_t (*GetFavList)(ChannelListRecord* record, uint32_t zero);
  int32_t (*GetChList)(uint32_t groupId, ChannelListRecord* record, uint32_t page);
  int32_t (*FillTpInfo)(uint32_t channelId, void* hostParamBlock);
};

// Uses these entry points as if a library with them had been loaded, and
// sets SubPluginLoaded; nullptr forgets them. Tests serve fakes with it.
void UseSubPluginEntries(const SubPluginEntries* entries);

void LoadChannelSubPlugin();
void UnloadChannelSubPlugin();

// The loaded sub-plug-in's entry points; each returns 0 while none is loaded.
int32_t SubGetFavList(ChannelListRecord* record);
int32_t SubGetChList(uint32_t groupId, ChannelListRecord* record, uint32_t page);
int32_t SubFillTpInfo(uint32_t channelId, void* hostParamBlock);

}  // namespace nimbus
