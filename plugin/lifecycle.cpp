// Start-up and shutdown, in the order the rest of the relayer relies on.
#include "plugin/lifecycle.h"

#include <cstring>

#include "channels/sub_plugin.h"
#include "channels/switch.h"
#include "http/http_server.h"
#include "platform/dialog.h"
#include "platform/module.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "plugin/testing.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "ui/settings_dialog.h"
#include "xns/xns_server.h"

namespace nimbus {
namespace {

void Put32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, 4);
}

// An address inside this module, to find its own file by.
void OwnAnchor() {}

}  // namespace

constinit PluginTestHooks PluginHooks = {
    &FormSettingsPath,       &SetUpSender,    &BuildCrcTable,
    &ToggleBroadcast,        &ApplyXnsServer, &LoadChannelSubPlugin,
    &ApplyHttpServer,        &CloseXnsServer, &CloseHttpServer,
    &UnloadChannelSubPlugin, &CloseSender,    &OpenSettingsDialog,
    &CloseSettingsDialog,
};

void FillInfo(void* record) {
  if (!record) return;
  auto* r = static_cast<uint8_t*>(record);
  Put32(r + 0, kInfoWord0);
  Put32(r + 4, kInfoWord1);
  Put32(r + 8, kInfoWord2);
  std::memcpy(r + 12, kDisplayName, sizeof kDisplayName);  // terminator included
}

void StartUp(uintptr_t hostWindow) {
  const PluginTestHooks& steps = PluginHooks;
  Lifecycle.Store(Phase::Running);
  // 1-3: the host's window, the settings file and the settings.
  HostWindow.Store(hostWindow);
  steps.FormSettingsPath();
  LoadSettings();
  // 4: hosts from version 5.0 on.
  HostIsV5.Store(DVBGetCoreVer(0) > 0x04FFFFFFu ? 1u : 0u);
  // 5-6: the ring of packs is the process's own; Windows Sockets (a no-op elsewhere).
  platform::StartSockets();
  // 7: RTP sessions, group socket, datagram limit, buffers.
  steps.SetUpSender();
  // 8: no window yet; the module is ours only under its own file name.
  SettingsDialog.Store(nullptr);
  ModuleHandle = platform::ModuleNamed(kModuleFileName, reinterpret_cast<const void*>(&OwnAnchor));
  // 9: the CRC table of the generated tables.
  steps.BuildCrcTable();
  // 10: the message filter.
  EventFilterHandle.Store(DVBAddFilter(kMessageFilterType, &HostEventCallback, 1, 0, 0, 0));
  // 11-14: the broadcast before either server, the XNS server before the
  // sub-plug-in, the HTTP server after it.
  if (Settings.AlwaysBroadcast.Load()) steps.ToggleBroadcast();
  if (Settings.EnableXNS.Load()) steps.ApplyXnsServer();
  steps.LoadChannelSubPlugin();
  if (Settings.EnableHTTP.Load()) steps.ApplyHttpServer();
}

void ShutDown() {
  const PluginTestHooks& steps = PluginHooks;
  // First of all: from here on nothing starts (see Lifecycle), so what the
  // steps below tear down stays down.
  Lifecycle.Store(Phase::Closing);
  // A window still open here could start a broadcast or a server again
  // while they are torn down (the host normally closed it already). The
  // close also drains the window layer, which must be idle before unload.
  steps.CloseSettingsDialog();
  SettingsDialog.Store(nullptr);
  // 1: the run flags of the accept loops and the streaming connections.
  Settings.EnableXNS.Store(0);
  Settings.EnableHTTP.Store(0);
  // A switch under way ends its pause now, and its callers return, so the
  // connection threads can be joined at once.
  CloseChannelSwitching();
  // 2: the data filter while consumers remain. Its handle goes back to 0, so
  // that a consumer leaving later does not remove it a second time.
  {
    std::lock_guard<std::mutex> consumers(ConsumerLock);
    if (ConsumerCount.Load() != 0) {
      uintptr_t handle = DataFilterHandle.Load();
      if (handle != 0) {
        DVBDelFilter(handle);
        DataFilterHandle.Store(0);
      }
    }
  }
  // 3: the message filter, with whatever handle was stored.
  DVBDelFilter(EventFilterHandle.Load());
  // 4: the listeners, XNS first; each ends and joins its threads.
  steps.CloseXnsServer();
  steps.CloseHttpServer();
  // 5: the sub-plug-in.
  if (SubPluginLoaded.Load()) steps.UnloadChannelSubPlugin();
  // 6-8: both RTP sessions with their sockets, Windows Sockets, the buffers.
  steps.CloseSender();
  platform::StopSockets();
  // 9-10: the ring of packs lives as long as the process.
  // No window of this module, and no call into it, outlives the close.
  platform::CloseAllDialogs();
  Lifecycle.Store(Phase::Closed);
}

void OpenSettings() {
  // The host calls this on its UI thread, which serves the windows.
  platform::ClaimUiThread();
  // An open window is left as it is, neither raised nor activated.
  if (SettingsDialog.Load() != nullptr) return;
  PluginHooks.OpenSettingsDialog();
}

}  // namespace nimbus
