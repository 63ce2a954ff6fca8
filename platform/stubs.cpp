// Placeholder until the platform layers land.
#include "platform/semaphore.h"
#include "plugin/state.h"
namespace nimbus {
SettingText SettingsRecord::Get(TextKey) const { return {}; }
void SettingsRecord::Set(TextKey, const char*) {}
int32_t SettingsRecord::UdpPortNumber() const { return 0; }
void SettingsRecord::Reset() {}
}
