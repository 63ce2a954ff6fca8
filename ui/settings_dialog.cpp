// The settings window: opening, the command table, closing, the check that
// copies the window into Settings, and the list of the computer's addresses.
#include "ui/settings_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "http/http_server.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/sender.h"
#include "stream/settings_window.h"
#include "ui/dialog_templates.h"
#include "ui/testing.h"
#include "xns/xns_server.h"

namespace nimbus {

using platform::DialogHandle;

namespace {

// Runs the settings window from creation to destruction and moves values between its controls and
// Settings. Opening creates the window, and its init message fills the controls from Settings;
// later commands either act at once or run the check, which copies the controls back.
// SettingsDialog holds the handle of the open window, and null there means that there is none.
// WindowLock guards creation and destruction, while the meter and the check run without it and
// must cope with a window that disappears. Calls into other folders go through UiHooks, and the
// stream side reaches the window through kSettingsWindowCalls.
constexpr char kStartText[] = "START BROADCAST";
constexpr char kStopText[] = "STOP BROADCAST";
constexpr char kErrorCaption[] = "Error";
constexpr char kBadUdpPort[] =
    "Invalid UDP/RTP port. Port must be in range 1024-65530 and even. Recomended value is "
    "5000.";
constexpr char kBadAddress[] = "Invalid IP address";
constexpr char kBadXnsPort[] =
    "Invalid XNS port. Port must be in range 1-65535. Recomended value is 1400.";
constexpr char kBadHttpPort[] =
    "Invalid HTTP port. Port must be in range 1-65535. Recomended value is 8000.";
constexpr char kSamePorts[] = "XNS port and HTTP port can not be the same.";

// Rooms of the boxes, in characters.
constexpr size_t kNumberRoom = 9;
// Five digits are enough for the largest accepted port, 65530.
constexpr size_t kUdpPortRoom = 5;
// The largest room, and therefore the one that sizes the buffer shared by all the reads in
// ValidateSettings. A box with more room needs a larger buffer there.
constexpr size_t kAddressBoxRoom = 16;

// Serialises opening and closing, so that at most one window exists.
std::mutex WindowLock;

// Reads a box with room for `room` characters. False when the window has
// gone meanwhile, so that a check never acts on a closed window's blanks.
bool ReadBox(DialogHandle dialog, int id, char* buffer, size_t room) {
  platform::GetItemText(dialog, id, buffer, room + 1);
  // Tested after the read, not before: a window closed between an earlier test and the read would
  // go unnoticed.
  return platform::IsDialogWindow(dialog);
}

void WriteNumber(DialogHandle dialog, int id, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  platform::SetItemText(dialog, id, text);
}

// The result is false in every case, so a failed check can show its message and return in one
// statement.
bool Complain(DialogHandle dialog, const char* message) {
  platform::ShowMessageBox(dialog, message, kErrorCaption,
                           platform::kMbOk | platform::kMbIconError);
  return false;
}

void ShowBroadcastState(DialogHandle dialog) {
  // The caption follows the flag as it is now, so after a toggle it shows what really happened,
  // even if the broadcast did not start.
  platform::SetItemText(dialog, kIdStartBroadcast, BroadcastActive.Load() ? kStopText : kStartText);
}

// Takes WindowLock, which is not recursive, so it must not be called by code that already holds
// it.
void DestroySettingsWindow(DialogHandle dialog) {
  std::lock_guard<std::mutex> guard(WindowLock);
  platform::DestroyDialog(dialog);
  // Clears the handle only if it still names this window; another window's handle stays untouched.
  if (SettingsDialog.Load() == dialog) SettingsDialog.Store(nullptr);
}

void ResetMeter(DialogHandle dialog) {
  platform::SendItemMessage(dialog, kIdMeterBar, platform::kPbmSetPos, 0, 0);
  platform::SetItemText(dialog, kIdMeterText, "0");
}

// The bar keeps its default range of 0 to 100. The data thread calls this:
// neither call waits for the window's thread (the dialog layer changes its
// own state and carries the change to the window later), so a hung window
// never holds up a pack.
bool ShowMeterRate(int32_t kbps) {
  const DialogHandle dialog = SettingsDialog.Load();
  if (dialog == nullptr) return false;
  // One step stands for 200 kBps, plus one so that a running stream shows at least a sliver: 0
  // gives 1, 8000 gives 41 and 19800 gives 100, the end of the range.
  platform::PostItemMessage(dialog, kIdMeterBar, platform::kPbmSetPos,
                            static_cast<uint32_t>(kbps) / 200 + 1, 0);
  char text[16];
  std::snprintf(text, sizeof text, "%d", kbps);
  // Sent rather than posted because the message carries a pointer to the local buffer, which is
  // gone once this function has returned. The result is not looked at, so a timeout still counts
  // as shown.
  platform::SendItemMessageTimeout(dialog, kIdMeterText, platform::kWmSetText, 0,
                                   reinterpret_cast<intptr_t>(text), 50);
  return true;
}

// Drops the result for callers that have no use for it; the user has already seen any message.
void ValidateOpenWindow() {
  ValidateSettings();
}

// Radio button first + value, or none of first..first+1 when out of range.
void CheckPair(DialogHandle dialog, int first, uint32_t value) {
  // The ids of a pair must be neighbours. With kIdUdp as first, 0 checks 20 and 1 checks 21; for a
  // larger value, -1 matches neither and both end up unchecked.
  platform::CheckRadioButton(dialog, first, first + 1,
                             value <= 1 ? first + static_cast<int>(value) : -1);
}

// Works on the handle it is given, because SettingsDialog is stored only after the window has been
// created.
void OpenWindow(DialogHandle dialog) {
  // 1. Stream type and protocol.
  CheckPair(dialog, kIdElementary, Settings.mcStreamType.Load());
  CheckPair(dialog, kIdUdp, Settings.mcProto.Load());
  // 2. The broadcast button.
  ShowBroadcastState(dialog);
  // 3. Address, port, TTL and PIDs.
  platform::SetItemText(dialog, kIdAddress, Settings.Get(TextKey::UDPAddress).text);
  platform::SetItemText(dialog, kIdUdpPort, Settings.Get(TextKey::UDPPort).text);
  WriteNumber(dialog, kIdTtl, Settings.mcTTL.Load());
  WriteNumber(dialog, kIdAudioPid, Settings.AUDIO_PID.Load());
  WriteNumber(dialog, kIdVideoPid, Settings.VIDEO_PID.Load());
  WriteNumber(dialog, kIdPmtPid, Settings.PMT_PID.Load());
  // 4. The meter at rest.
  ResetMeter(dialog);
  // 5. The check boxes; Always Broadcast takes the button away.
  platform::CheckItem(dialog, kIdAudioOnly, Settings.AudioOnlyStream.Load() != 0);
  platform::CheckItem(dialog, kIdEnableXns, Settings.EnableXNS.Load() != 0);
  platform::CheckItem(dialog, kIdEnableHttp, Settings.EnableHTTP.Load() != 0);
  // Needs no opposite branch: a new window starts with the box unchecked and the button enabled.
  if (Settings.AlwaysBroadcast.Load() != 0) {
    platform::CheckItem(dialog, kIdAlwaysBroadcast, true);
    platform::EnableItem(dialog, kIdStartBroadcast, false);
  }
  // 6. Server ports.
  WriteNumber(dialog, kIdXnsPort, Settings.XNS_PORT.Load());
  WriteNumber(dialog, kIdHttpPort, Settings.HTTP_PORT.Load());
  // 7. The computer's addresses.
  FillNicList(dialog);
}

void Command(DialogHandle dialog, int id) {
  switch (id) {
    case platform::kIdOk:
      if (ValidateSettings(dialog)) {
        // A save that fails says so, naming the file, and the window stays
        // open: the user may free the folder and press OK again.
        std::string why;
        if (UiHooks.SaveSettings(&why)) {
          DestroySettingsWindow(dialog);
        } else {
          const std::string message =
              std::string("The settings could not be saved to ") + SettingsPath + ": " + why;
          Complain(dialog, message.c_str());
        }
      }
      break;
    case platform::kIdCancel:
      DestroySettingsWindow(dialog);
      break;
    case kIdStartBroadcast:
      UiHooks.ToggleBroadcast();
      ShowBroadcastState(dialog);
      break;
    case kIdAlwaysBroadcast: {
      bool checked = platform::IsItemChecked(dialog, kIdAlwaysBroadcast);
      Settings.AlwaysBroadcast.Store(checked ? 1 : 0);
      platform::EnableItem(dialog, kIdStartBroadcast, !checked);
      if (checked == (BroadcastActive.Load() == 0)) {
        UiHooks.ToggleBroadcast();
        ShowBroadcastState(dialog);
      }
      break;
    }
    case kIdAudioOnly:
      Settings.AudioOnlyStream.Store(platform::IsItemChecked(dialog, kIdAudioOnly) ? 1 : 0);
      break;
    case kIdEnableXns:
      Settings.EnableXNS.Store(platform::IsItemChecked(dialog, kIdEnableXns) ? 1 : 0);
      ValidateSettings(dialog);
      UiHooks.ApplyXnsServer();
      break;
    case kIdEnableHttp:
      Settings.EnableHTTP.Store(platform::IsItemChecked(dialog, kIdEnableHttp) ? 1 : 0);
      ValidateSettings(dialog);
      UiHooks.ApplyHttpServer();
      break;
    default:
      break;
  }
}

std::string DottedText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool IsLoopback(const in_addr& address) {
  // The address is in network byte order, so it is converted first; the top byte then covers the
  // whole 127 block, not just one address.
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

// ---------------------------------------------------------------------------

const SettingsWindowCalls kSettingsWindowCalls{&ShowMeterRate, &ResetSettingsMeter,
                                               &ValidateOpenWindow};

// Constant initialisation fills the table before any load-time code can use it. The entries follow
// the member order of UiTestHooks; the first four have the same type, so swapping them would still
// compile.
constinit UiTestHooks UiHooks = {&ToggleBroadcast, &ApplyXnsServer, &ApplyHttpServer, &SaveSettings,
                                 &SystemLocalAddresses};

std::optional<std::string> ResolveIpv4(const char* name) {
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid. Naming one
  // socket type avoids getting the same address once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (name == nullptr || getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // The text is copied out before the list that owns the address is freed.
  std::string dotted = DottedText(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  freeaddrinfo(found);
  return dotted;
}

std::optional<std::vector<in_addr>> SystemLocalAddresses() {
  char host[256] = {};
  // One byte is held back so that a name cut to fit still ends in a zero.
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<in_addr> list;
  // Keeps the first occurrence and the order of arrival. The linear search is fine for the few
  // addresses of one machine.
  auto add = [&list](const in_addr& a) {
    bool known = std::any_of(list.begin(), list.end(),
                             [&a](const in_addr& b) { return b.s_addr == a.s_addr; });
    if (!known) list.push_back(a);
  };
  for (addrinfo* p = found; p != nullptr; p = p->ai_next)
    add(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
  freeaddrinfo(found);
  // Many machines resolve their own name to loopback only; then the
  // interfaces' addresses are listed too, so that a real card can be picked.
  if (std::all_of(list.begin(), list.end(), IsLoopback))
    for (const in_addr& a : platform::InterfaceAddresses()) add(a);
  return list;
}

void FillNicList(DialogHandle dialog) {
  std::optional<std::vector<in_addr>> addresses = UiHooks.LocalAddresses();
  // A failed lookup leaves both the list and the stored bind address as they were.
  if (!addresses) return;
  in_addr bind{};
  bool bindIsDotted = inet_pton(AF_INET, Settings.Get(TextKey::BindAddress).text, &bind) == 1;
  int selected = -1;
  for (size_t i = 0; i < addresses->size(); ++i) {
    const in_addr& a = (*addresses)[i];
    platform::ComboAddString(dialog, kIdNicList, DottedText(a).c_str());
    // The first entry is the fallback and a later match replaces it: with the stored address at
    // index 2, selected goes from 0 to 2. The index is reused for the combo box, so the box must
    // keep entries in insertion order and not sort them.
    if (i == 0 || (bindIsDotted && a.s_addr == bind.s_addr)) selected = static_cast<int>(i);
  }
  // Reached with -1 only for an empty list; the stored address then survives.
  if (selected < 0) return;
  platform::ComboSetSelection(dialog, kIdNicList, selected);
  char text[kAddressRoom + 1];
  platform::ComboEntryText(dialog, kIdNicList, selected, text, sizeof text);
  // Writes the selection back, so a stored address that this computer no longer has is replaced by
  // the first one in the list.
  Settings.Set(TextKey::BindAddress, text);
}

// Works field by field and stores as it goes, so a failure leaves earlier fields stored and later
// ones unread. A window that has gone yields true, since there is nobody left to correct anything.
// Only the ports and the address raise a message; TTL and PIDs are corrected silently.
bool ValidateSettings(DialogHandle dialog) {
  if (!platform::IsDialogWindow(dialog)) return true;
  char text[kAddressBoxRoom + 1];

  // 1. UDP port: even, 1024 to 65530; the text is kept as typed.
  if (!ReadBox(dialog, kIdUdpPort, text, kUdpPortRoom)) return true;
  Settings.Set(TextKey::UDPPort, text);
  int32_t port = ParseDecimal(text);
  if (!IsUdpPortInRange(port)) {
    Settings.Set(TextKey::UDPPort, "5000");
    platform::SetItemText(dialog, kIdUdpPort, "5000");
    return Complain(dialog, kBadUdpPort);
  }

  // 2. Address: a name or dotted text, kept as its first address.
  if (!ReadBox(dialog, kIdAddress, text, kAddressBoxRoom)) return true;
  // If the name does not resolve, the typed text stays both here and in the box; unlike the ports,
  // the address has no default to fall back on.
  Settings.Set(TextKey::UDPAddress, text);
  std::optional<std::string> dotted = ResolveIpv4(text);
  if (!dotted) return Complain(dialog, kBadAddress);
  Settings.Set(TextKey::UDPAddress, dotted->c_str());
  platform::SetItemText(dialog, kIdAddress, dotted->c_str());

  // 3. TTL: the low 8 bits, at most 63.
  if (!ReadBox(dialog, kIdTtl, text, kNumberRoom)) return true;
  // Masking comes before the limit: 300 becomes 44 and is accepted, while 200 stays 200 and is
  // then cut to 63.
  uint32_t ttl = static_cast<uint32_t>(ParseDecimal(text)) & 0xFF;
  if (ttl > 63) {
    ttl = 63;
    WriteNumber(dialog, kIdTtl, ttl);
  }
  Settings.mcTTL.Store(ttl);

  // 4. Protocol and stream type.
  Settings.mcProto.Store(platform::IsItemChecked(dialog, kIdUdp) ? 0 : 1);
  Settings.mcStreamType.Store(platform::IsItemChecked(dialog, kIdElementary) ? 0 : 1);

  // 5-7. PIDs: afterwards all three differ and lie from 32 to 8190.
  if (!ReadBox(dialog, kIdAudioPid, text, kNumberRoom)) return true;
  int64_t audio = ParseDecimal(text);
  // Narrower than the final range at both ends, to leave space for the repairs below: audio + 1 is
  // at most 8190, and one below audio is at least 32.
  if (audio < 33 || audio > 8189) {
    audio = 33;
    WriteNumber(dialog, kIdAudioPid, static_cast<uint32_t>(audio));
  }
  Settings.AUDIO_PID.Store(static_cast<uint32_t>(audio));
  if (!ReadBox(dialog, kIdVideoPid, text, kNumberRoom)) return true;
  int64_t video = ParseDecimal(text);
  if (video < 33 || video > 8190 || video == audio) {
    // Cannot collide with audio or leave the range. If both boxes hold 33, video becomes 34.
    video = audio + 1;
    WriteNumber(dialog, kIdVideoPid, static_cast<uint32_t>(video));
  }
  Settings.VIDEO_PID.Store(static_cast<uint32_t>(video));
  if (!ReadBox(dialog, kIdPmtPid, text, kNumberRoom)) return true;
  int64_t pmt = ParseDecimal(text);
  if (pmt < 32 || pmt > 8190 || pmt == audio || pmt == video) {
    // One below the smaller PID differs from both, and since both are at least 33 it is never
    // under 32. Audio 33 and video 34 give 32.
    pmt = std::min(audio, video) - 1;
    WriteNumber(dialog, kIdPmtPid, static_cast<uint32_t>(pmt));
  }
  Settings.PMT_PID.Store(static_cast<uint32_t>(pmt));

  // 8. Datagram size.
  DatagramLimit.Store(std::min<uint32_t>(MaxMessageSize.Load(), 1400));

  // 9. Check boxes.
  Settings.AudioOnlyStream.Store(platform::IsItemChecked(dialog, kIdAudioOnly) ? 1 : 0);
  Settings.EnableXNS.Store(platform::IsItemChecked(dialog, kIdEnableXns) ? 1 : 0);
  Settings.EnableHTTP.Store(platform::IsItemChecked(dialog, kIdEnableHttp) ? 1 : 0);

  // 10. The chosen interface, when the list has one.
  int selected = platform::ComboSelection(dialog, kIdNicList);
  if (selected >= 0) {
    char bind[kAddressRoom + 1];
    platform::ComboEntryText(dialog, kIdNicList, selected, bind, sizeof bind);
    Settings.Set(TextKey::BindAddress, bind);
  }

  // 11-14. Server ports, unsigned: a negative entry is a very large number.
  if (!ReadBox(dialog, kIdXnsPort, text, kNumberRoom)) return true;
  uint32_t xnsPort = static_cast<uint32_t>(ParseDecimal(text));
  // Both boxes are read before either port is stored, so a window closing in between leaves the
  // old pair intact.
  if (!ReadBox(dialog, kIdHttpPort, text, kNumberRoom)) return true;
  uint32_t httpPort = static_cast<uint32_t>(ParseDecimal(text));
  Settings.XNS_PORT.Store(xnsPort);
  Settings.HTTP_PORT.Store(httpPort);
  if (!IsServerPortInRange(xnsPort)) {
    Settings.XNS_PORT.Store(1400);
    WriteNumber(dialog, kIdXnsPort, 1400);
    return Complain(dialog, kBadXnsPort);
  }
  if (!IsServerPortInRange(httpPort)) {
    Settings.HTTP_PORT.Store(8000);
    WriteNumber(dialog, kIdHttpPort, 8000);
    return Complain(dialog, kBadHttpPort);
  }
  if (xnsPort == httpPort) {
    // Both are reset, because resetting one might not separate them: with 1400 in both boxes,
    // putting XNS back to 1400 would change nothing.
    Settings.XNS_PORT.Store(1400);
    Settings.HTTP_PORT.Store(8000);
    WriteNumber(dialog, kIdXnsPort, 1400);
    WriteNumber(dialog, kIdHttpPort, 8000);
    return Complain(dialog, kSamePorts);
  }
  return true;
}

intptr_t SettingsDialogProc(DialogHandle dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case platform::kWmInitDialog:
      OpenWindow(dialog);
      return 1;  // 8. the system gives the focus to the first control
    case platform::kWmCommand:
      // The low 16 bits are the control id; the bits above carry the notification code, which is
      // not looked at.
      Command(dialog, static_cast<int>(wParam & 0xFFFF));
      return 1;
    case platform::kWmClose:
      DestroySettingsWindow(dialog);
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------

void OpenSettingsDialog() {
  std::lock_guard<std::mutex> guard(WindowLock);
  // None once the close has begun: it closes the window under this lock.
  if (SettingsDialog.Load() != nullptr || !PluginRunning()) return;
  DialogHandle dialog = platform::CreateDialogWindow(kMcSetupTemplate.name, ModuleHandle,
                                                     HostWindow.Load(), &SettingsDialogProc);
  if (dialog == nullptr) return;
  SettingsWindow.store(&kSettingsWindowCalls, std::memory_order_release);
  SettingsDialog.Store(dialog);
  platform::ShowDialog(dialog);
}

// The lock is released before the remaining dialogs are closed, because a close handler running
// then may need it in DestroySettingsWindow.
void CloseSettingsDialog() {
  {
    std::lock_guard<std::mutex> guard(WindowLock);
    DialogHandle dialog = SettingsDialog.Load();
    if (dialog != nullptr) platform::DestroyDialog(dialog);
    SettingsDialog.Store(nullptr);
  }
  // Nothing of this module may stay on the UI thread's queue.
  platform::CloseAllDialogs();
}

bool ValidateSettings() {
  DialogHandle dialog = SettingsDialog.Load();
  if (dialog == nullptr) return true;
  // The window may close after the handle was loaded; the overload tests for that at the start and
  // after each box it reads.
  return ValidateSettings(dialog);
}

void ResetSettingsMeter() {
  const DialogHandle dialog = SettingsDialog.Load();
  if (dialog != nullptr) ResetMeter(dialog);
}

}  // namespace nimbus
