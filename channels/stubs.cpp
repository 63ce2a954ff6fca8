// Placeholder until the channels folder lands.
#include "channels/sub_plugin.h"
#include "channels/switch.h"

namespace nimbus {
void LoadChannelSubPlugin() {}
void UnloadChannelSubPlugin() {}
void SwitchChannel(uint32_t, bool) {}
}  // namespace nimbus
