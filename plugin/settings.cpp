// Settings: section "Nimbusrelayer" of the host's Settings.ini.
#include <cstring>
#include <string>

#include "platform/decimal.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/report.h"
#include "platform/socket.h"
#include "plugin/lifecycle.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr char kSection[] = "Nimbusrelayer";

// Each key has its own place in a save.
constexpr bool SaveOrderIsAPermutation() {
  bool taken[kSettingCount] = {};
  for (const SettingRow& row : SettingTable) {
    if (row.saveOrder < 0 || static_cast<size_t>(row.saveOrder) >= kSettingCount) return false;
    if (taken[row.saveOrder]) return false;
    taken[row.saveOrder] = true;
  }
  return true;
}
static_assert(SaveOrderIsAPermutation());

// Copies at most room characters of value and a terminator.
void CopyCut(char* out, size_t room, const char* value) {
  size_t n = value ? strnlen(value, room) : 0;
  if (n > 0) std::memcpy(out, value, n);
  out[n] = '\0';
}

// A number as the file gives it: the default when missing or out of range,
// else cut to its mask.
uint32_t ReadNumber(const SettingRow& row) {
  const int32_t v = platform::ReadProfileInt(kSection, row.key,
                                             static_cast<int32_t>(row.numberDefault), SettingsPath);
  if (row.inRange && !row.inRange(static_cast<uint32_t>(v))) return row.numberDefault;
  return static_cast<uint32_t>(v) & row.mask;
}

void ReadText(const SettingRow& row) {
  char text[kAddressRoom + 1];
  platform::ReadProfileString(kSection, row.key, row.textDefault, text, row.room + 1, SettingsPath);
  if (row.inRange && !row.inRange(ParseDecimal(text)))
    Settings.Set(row.text, row.textDefault);
  else
    Settings.Set(row.text, text);
}

}  // namespace

SettingText SettingsRecord::Get(TextKey key) const {
  SettingText out;
  std::lock_guard<std::mutex> guard(textLock_);
  switch (key) {
    case TextKey::UDPAddress:
      CopyCut(out.text, kAddressRoom, udpAddress_);
      break;
    case TextKey::UDPPort:
      CopyCut(out.text, kPortRoom, udpPort_);
      break;
    case TextKey::BindAddress:
      CopyCut(out.text, kAddressRoom, bindAddress_);
      break;
  }
  return out;
}

void SettingsRecord::Set(TextKey key, const char* value) {
  std::lock_guard<std::mutex> guard(textLock_);
  switch (key) {
    case TextKey::UDPAddress:
      CopyCut(udpAddress_, kAddressRoom, value);
      break;
    case TextKey::UDPPort:
      CopyCut(udpPort_, kPortRoom, value);
      break;
    case TextKey::BindAddress:
      CopyCut(bindAddress_, kAddressRoom, value);
      break;
  }
}

int32_t SettingsRecord::UdpPortNumber() const {
  return ParseDecimal(Get(TextKey::UDPPort).text);
}

SettingsRecord::SettingsRecord() {
  Reset();
}

void SettingsRecord::Reset() {
  for (const SettingRow& row : SettingTable) {
    if (row.number)
      (this->*row.number).Store(row.numberDefault);
    else
      Set(row.text, row.textDefault);
  }
}

int32_t ParseDecimal(const char* text) {
  return platform::ProfileDecimal(text ? text : "");
}

void FormSettingsPath() {
  // Settings.ini lies beside the library that provides the host's services.
  std::string path = platform::FolderOf(platform::ProviderPath(
                         kHostCoreFileName, reinterpret_cast<const void*>(&DVBGetCoreVer))) +
                     "Settings.ini";
  // A path without room for its terminator stays empty: every read then
  // gives the defaults and no write can land on a cut path.
  if (path.size() >= kSettingsPathRoom) path.clear();
  CopyCut(SettingsPath, kSettingsPathRoom - 1, path.c_str());
}

void LoadSettings() {
  // What a save that was cut short left beside the file goes first.
  platform::RemoveLeftoverSaves(SettingsPath);
  // The file is read once for every key. Anything but a regular file of
  // sensible size is not read at all: a pipe would hang the start, a link
  // to a device would never end.
  const platform::ProfileSnapshot once(SettingsPath);
  switch (once.State()) {
    case platform::ProfileFile::NotRegular:
      platform::ReportToHost("Nimbusrelayer: %s is not a regular file; running on the defaults",
                             SettingsPath);
      break;
    case platform::ProfileFile::TooLarge:
      platform::ReportToHost("Nimbusrelayer: %s is larger than %u MiB; running on the defaults",
                             SettingsPath, static_cast<unsigned>(platform::kMaxProfileBytes >> 20));
      break;
    case platform::ProfileFile::Missing:
    case platform::ProfileFile::Usable:
      break;
  }
  Settings.Reset();
  for (const SettingRow& row : SettingTable) {
    if (row.number)
      (Settings.*row.number).Store(ReadNumber(row));
    else
      ReadText(row);
  }
}

bool SaveSettings(std::string* why) {
  // Every key, in one write of the section.
  std::string values[kSettingCount];
  platform::ProfileEntry entries[kSettingCount];
  for (const SettingRow& row : SettingTable) {
    const size_t at = static_cast<size_t>(row.saveOrder);
    if (!row.number)
      values[at] = Settings.Get(row.text).text;
    else if (row.mask == 1)
      values[at] = (Settings.*row.number).Load() != 0 ? "1" : "0";
    else
      values[at] = std::to_string((Settings.*row.number).Load());
    entries[at] = {row.key, nullptr};
  }
  for (size_t i = 0; i < kSettingCount; ++i) entries[i].value = values[i].c_str();
  if (platform::WriteProfileSection(kSection, entries, kSettingCount, SettingsPath)) return true;
  if (why) *why = platform::LastProfileWriteError();
  return false;
}

void ReportServerOff(const char* server, uint32_t port, bool otherServerHasIt, int error) {
  // Off without a word would leave the user guessing.
  if (otherServerHasIt)
    platform::ReportToHost(
        "Nimbusrelayer: the %s server is off: XNS_PORT and HTTP_PORT are both %u", server, port);
  else
    platform::ReportToHost("Nimbusrelayer: the %s server is off: port %u: %s", server, port,
                           platform::SocketErrorText(error).c_str());
}

uint32_t ReadHttpContentLength() {
  return static_cast<uint32_t>(
      platform::ReadProfileInt(kSection, "HTTPContentLength", 0, SettingsPath));
}

}  // namespace nimbus
