// The relayer's two dialog templates: the settings window and the note
// window shown during a remote channel switch.
#pragma once

#include "platform/dialog.h"

namespace nimbus {

extern const platform::DialogTemplate kMcSetupTemplate;   // "mcSetup"
extern const platform::DialogTemplate kChChangeTemplate;  // "CHCHANGE"

// Control ids of the settings window.
enum SettingsControl : int {
  kIdStartBroadcast = 3,
  kIdAddress = 10,
  kIdUdpPort = 11,
  kIdTtl = 12,
  kIdXnsPort = 13,
  kIdHttpPort = 14,
  kIdUdp = 20,
  kIdRtp = 21,
  kIdElementary = 30,
  kIdTransport = 31,
  kIdAlwaysBroadcast = 33,
  kIdAudioPid = 40,
  kIdVideoPid = 41,
  kIdPmtPid = 42,
  kIdMeterBar = 50,
  kIdMeterText = 51,
  kIdAudioOnly = 60,
  kIdEnableXns = 61,
  kIdEnableHttp = 62,
  kIdNicList = 70,
};

// Registers both templates with the dialog layer (done at load as well).
void RegisterRelayerTemplates();

}  // namespace nimbus
