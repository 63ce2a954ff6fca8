// Start-up and shutdown of the plug-in, and its info record.
#pragma once

#include <cstdint>

#include "platform/module.h"

namespace nimbus {

// The record that DVBPLGGetInfo fills: three words and the display name with
// its terminator.
constexpr uint32_t kInfoWord0 = 257;
constexpr uint32_t kInfoWord1 = 49218;
constexpr uint32_t kInfoWord2 = 0;
constexpr char kDisplayName[] = "Live Nimbusrelayer";
constexpr char kModuleFileName[] = "Nimbusrelayer" PLATFORM_LIBRARY_SUFFIX;
// The host's core library. Windows finds it by this name; elsewhere the
// address of DVBGetCoreVer leads to it.
constexpr char kHostCoreFileName[] = "DVBCore.dll";

void FillInfo(void* record);
// DVBPLGInit and DVBPLGClose.
void StartUp(uintptr_t hostWindow);
void ShutDown();
// DVBPLGCall: the settings window opens unless it is open.
void OpenSettings();

// SettingsPath: the folder of the host's core library, and "Settings.ini".
void FormSettingsPath();

}  // namespace nimbus
