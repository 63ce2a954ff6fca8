// Test seams of the plugin folder: the calls that start-up and shutdown make
// into the other folders. The folder's code calls them through PluginHooks,
// which holds the real calls. Only tests change it, before the code under
// test runs, and they put back what they found.
#pragma once

namespace nimbus {

struct PluginTestHooks {
  void (*FormSettingsPath)();
  void (*SetUpSender)();
  void (*BuildCrcTable)();
  void (*ToggleBroadcast)();
  void (*ApplyXnsServer)();
  void (*LoadChannelSubPlugin)();
  void (*ApplyHttpServer)();
  void (*CloseXnsServer)();
  void (*CloseHttpServer)();
  void (*UnloadChannelSubPlugin)();
  void (*CloseSender)();
  void (*OpenSettingsDialog)();
  void (*CloseSettingsDialog)();
};
extern PluginTestHooks PluginHooks;

}  // namespace nimbus
