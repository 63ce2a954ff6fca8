// Remote channel switching: one message on version-5 hosts, the sub-plug-in's
// tuning data and the tuning codes on older ones.
//
// Switches do not queue. One switch runs at a time, on the thread of a
// client that asked for one; a request that arrives meanwhile replaces the
// pending target, and the next switch carries out only the latest. Every
// caller returns once a switch that started after its request has ended, so
// a caller waits for at most two switches. The pauses end at once when the
// plug-in closes.
#include "channels/switch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "channels/sub_plugin.h"
#include "platform/dialog.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr uint32_t kTuneLatchCode = 0x10008;
constexpr uint32_t kTuneStep1Code = 1;
constexpr uint32_t kTuneStep2Code = 2;
constexpr uint32_t kTuneStep4Code = 4;
constexpr uint32_t kTuneCommitCode = 0x18;

// Guards everything below. Switches write the tuning data into
// HostParamBlock and the web route then re-reads the channel table from it,
// so one switch at a time.
std::mutex SwitchLock;
std::condition_variable SwitchDone;  // a switch ended, or the close began
bool Switching = false;              // a switch is under way
uint32_t PendingTarget = 0;          // the latest request not yet taken, 0 none
bool PendingReread = false;          // a request of the web route is among them
uint64_t Requested = 0;              // requests ever made
uint64_t Covered = 0;                // requests taken by switches that have ended

// Sleeps, unless the close begins; false when it did.
bool Pause(std::unique_lock<std::mutex>& lock, uint32_t ms) {
  return !SwitchDone.wait_for(lock, std::chrono::milliseconds(ms), [] { return !PluginRunning(); });
}

// One switch, run with SwitchLock held except during the pauses.
void CarryOut(std::unique_lock<std::mutex>& lock, uint32_t channelId, bool rereadTable) {
  // The note window; without a module (or a dialog back end) there is none
  // and the switch goes on all the same.
  platform::DialogHandle note =
      platform::CreateDialogWindow("ChChange", ModuleHandle, HostWindow.Load(), nullptr);
  if (note) platform::ShowDialog(note);

  if (HostIsV5.Load()) {
    if (Pause(lock, 50)) {
      DVBSendFltMsg(0, kSwitchChannelMessage, channelId);
      (void)Pause(lock, 1200);
    }
  } else if (SubFillTpInfo(channelId, HostParamBlock) != 0) {
    // The host latches the data; a close stops the sequence between steps.
    DVBParams(HostParamBlock, kTuneLatchCode);
    DVBParams(HostParamBlock, kTuneStep1Code);
    if (Pause(lock, 50)) {
      DVBParams(HostParamBlock, kTuneStep2Code);
      if (Pause(lock, 50)) {
        DVBParams(HostParamBlock, kTuneStep4Code);
        if (Pause(lock, 250)) DVBParams(HostParamBlock, kTuneCommitCode);
      }
    }
  }

  if (note) platform::DestroyDialog(note);
  if (rereadTable && PluginRunning()) RefreshChannelTable();
}

}  // namespace

void SwitchChannel(uint32_t channelId, bool rereadTable) {
  if (SubPluginLoaded.Load() == 0 || channelId == 0) return;

  std::unique_lock<std::mutex> lock(SwitchLock);
  if (!PluginRunning()) return;
  const uint64_t mine = ++Requested;
  PendingTarget = channelId;
  PendingReread = PendingReread || rereadTable;
  while (Covered < mine && PluginRunning()) {
    if (Switching) {
      SwitchDone.wait(lock);
      continue;
    }
    // No switch under way: this thread carries out the latest request.
    Switching = true;
    const uint32_t target = PendingTarget;
    const bool reread = PendingReread;
    const uint64_t taken = Requested;
    PendingTarget = 0;
    PendingReread = false;
    CarryOut(lock, target, reread);
    Covered = taken;
    Switching = false;
    SwitchDone.notify_all();
  }
}

uint32_t PendingSwitch() {
  std::lock_guard<std::mutex> guard(SwitchLock);
  return PendingTarget;
}

void CloseChannelSwitching() {
  // Under the lock, so that a caller either saw the gate open before it or
  // sees it closed now.
  std::lock_guard<std::mutex> guard(SwitchLock);
  PendingTarget = 0;
  PendingReread = false;
  SwitchDone.notify_all();
}

}  // namespace nimbus
