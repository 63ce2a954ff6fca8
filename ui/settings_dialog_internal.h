// The settings window's parts, for the unit tests.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <vector>

#include "platform/dialog.h"
#include "stream/settings_window.h"

namespace nimbus {

intptr_t SettingsDialogProc(platform::DialogHandle dialog, uint32_t message, uintptr_t wParam,
                            intptr_t lParam);
bool ValidateSettings(platform::DialogHandle dialog);
void FillNicList(platform::DialogHandle dialog);
// What the window offers the stream side; set when the window opens.
extern const SettingsWindowCalls kSettingsWindowCalls;

// What the window calls in other folders; tests put recorders here.
struct SettingsDialogCallOuts {
  void (*toggleBroadcast)();
  void (*applyXnsServer)();
  void (*applyHttpServer)();
  void (*saveSettings)();
};
SettingsDialogCallOuts& DialogCallOuts();

// The computer's own IPv4 addresses, in the order the NIC list shows them;
// nothing when the host name cannot be resolved. Tests may replace it.
using LocalAddressSource = std::optional<std::vector<in_addr>> (*)();
std::optional<std::vector<in_addr>> SystemLocalAddresses();
extern LocalAddressSource LocalAddresses;

// Resolves an IPv4 host name or dotted address; the first address's dotted
// text, or nothing.
std::optional<std::string> ResolveIpv4(const char* name);

}  // namespace nimbus
