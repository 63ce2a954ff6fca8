// Remote channel switching: one message on version-5 hosts, the sub-plug-in's
// tuning data and the tuning codes on older ones.
#include "channels/switch.h"

#include <mutex>

#include "channels/sub_plugin.h"
#include "platform/dialog.h"
#include "platform/thread.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr uint32_t kTuneLatchCode = 0x10008;
constexpr uint32_t kTuneStep1Code = 1;
constexpr uint32_t kTuneStep2Code = 2;
constexpr uint32_t kTuneStep4Code = 4;
constexpr uint32_t kTuneCommitCode = 0x18;

// Switches write the tuning data into HostParamBlock and the web route then
// re-reads the channel table from it, so one switch at a time.
std::mutex SwitchLock;

}  // namespace

void SwitchChannel(uint32_t channelId, bool rereadTable) {
  if (SubPluginLoaded.Load() == 0 || channelId == 0) return;

  std::lock_guard<std::mutex> guard(SwitchLock);
  // The note window; without a module (or a dialog back end) there is none
  // and the switch goes on all the same.
  platform::DialogHandle note =
      platform::CreateDialogWindow("ChChange", ModuleHandle, HostWindow.Load(), nullptr);
  if (note) platform::ShowDialog(note);

  if (HostIsV5.Load()) {
    platform::SleepMs(50);
    DVBSendFltMsg(0, kSwitchChannelMessage, channelId);
    platform::SleepMs(1200);
  } else if (SubFillTpInfo(channelId, HostParamBlock) != 0) {
    DVBParams(HostParamBlock, kTuneLatchCode);
    DVBParams(HostParamBlock, kTuneStep1Code);
    platform::SleepMs(50);
    DVBParams(HostParamBlock, kTuneStep2Code);
    platform::SleepMs(50);
    DVBParams(HostParamBlock, kTuneStep4Code);
    platform::SleepMs(250);
    DVBParams(HostParamBlock, kTuneCommitCode);
  }

  if (note) platform::DestroyDialog(note);
  if (rereadTable) RefreshChannelTable();
}

}  // namespace nimbus
