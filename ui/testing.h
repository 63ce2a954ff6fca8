// Test seams of the ui folder, and the settings window's parts that the
// unit tests drive one by one. The window calls the other folders and reads
// the computer's addresses through UiHooks, which holds the real calls. Only
// tests change it, before the code under test runs, and they put back what
// they found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/socket.h"
#include "stream/settings_window.h"

namespace nimbus {

// The computer's own IPv4 addresses, in the order the NIC list shows them;
// nothing when the host name cannot be resolved.
using LocalAddressSource = std::optional<std::vector<in_addr>> (*)();

struct UiTestHooks {
  void (*ToggleBroadcast)();
  void (*ApplyXnsServer)();
  void (*ApplyHttpServer)();
  bool (*SaveSettings)(std::string* why);
  LocalAddressSource LocalAddresses;
};
extern UiTestHooks UiHooks;

intptr_t SettingsDialogProc(platform::DialogHandle dialog, uint32_t message, uintptr_t wParam,
                            intptr_t lParam);
bool ValidateSettings(platform::DialogHandle dialog);
void FillNicList(platform::DialogHandle dialog);
// What the window offers the stream side; set when the window opens.
extern const SettingsWindowCalls kSettingsWindowCalls;
// The real source of UiHooks.LocalAddresses.
std::optional<std::vector<in_addr>> SystemLocalAddresses();

// Resolves an IPv4 host name or dotted address; the first address's dotted
// text, or nothing.
std::optional<std::string> ResolveIpv4(const char* name);

}  // namespace nimbus
