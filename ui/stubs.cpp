// Placeholder until the ui folder lands.
#include "ui/settings_dialog.h"

namespace nimbus {
void OpenSettingsDialog() {}
void CloseSettingsDialog() {}
bool ValidateSettings() { return true; }
}  // namespace nimbus
