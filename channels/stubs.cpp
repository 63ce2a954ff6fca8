// Placeholder until the channels folder lands.
#include "channels/sub_plugin.h"
#include "channels/switch.h"

namespace nimbus {
void LoadChannelSubPlugin() {}
void UnloadChannelSubPlugin() {}
int32_t SubGetFavList(ChannelListRecord*) { return 0; }
int32_t SubGetChList(uint32_t, ChannelListRecord*, uint32_t) { return 0; }
int32_t SubFillTpInfo(uint32_t, void*) { return 0; }
void SwitchChannel(uint32_t) {}
}  // namespace nimbus
