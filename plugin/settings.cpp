// Settings: section "Nimbusrelayer" of the host's Settings.ini.
#include <cstring>
#include <string>

#include "platform/module.h"
#include "platform/profile.h"
#include "plugin/lifecycle.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr char kSection[] = "Nimbusrelayer";

// Copies at most room characters of value and a terminator.
void CopyCut(char* out, size_t room, const char* value) {
  size_t n = value ? strnlen(value, room) : 0;
  if (n > 0) std::memcpy(out, value, n);
  out[n] = '\0';
}

uint32_t ReadMasked(const char* key, uint32_t defaultValue, uint32_t mask) {
  int32_t v = platform::ReadProfileInt(kSection, key, static_cast<int32_t>(defaultValue),
                                       SettingsPath);
  return static_cast<uint32_t>(v) & mask;
}

void ReadText(const char* key, TextKey field, const char* defaultText, size_t room) {
  char text[kAddressRoom + 1];
  platform::ReadProfileString(kSection, key, defaultText, text, room + 1, SettingsPath);
  Settings.Set(field, text);
}

void WriteNumber(const char* key, uint32_t value) {
  platform::WriteProfileString(kSection, key, std::to_string(value).c_str(), SettingsPath);
}

void WriteFlag(const char* key, uint32_t value) {
  platform::WriteProfileString(kSection, key, value != 0 ? "1" : "0", SettingsPath);
}

void WriteText(const char* key, TextKey field) {
  platform::WriteProfileString(kSection, key, Settings.Get(field).text, SettingsPath);
}

}  // namespace

SettingText SettingsRecord::Get(TextKey key) const {
  SettingText out;
  std::lock_guard<std::mutex> guard(textLock_);
  switch (key) {
    case TextKey::UDPAddress: CopyCut(out.text, kAddressRoom, udpAddress_); break;
    case TextKey::UDPPort: CopyCut(out.text, kPortRoom, udpPort_); break;
    case TextKey::BindAddress: CopyCut(out.text, kAddressRoom, bindAddress_); break;
  }
  return out;
}

void SettingsRecord::Set(TextKey key, const char* value) {
  std::lock_guard<std::mutex> guard(textLock_);
  switch (key) {
    case TextKey::UDPAddress: CopyCut(udpAddress_, kAddressRoom, value); break;
    case TextKey::UDPPort: CopyCut(udpPort_, kPortRoom, value); break;
    case TextKey::BindAddress: CopyCut(bindAddress_, kAddressRoom, value); break;
  }
}

int32_t SettingsRecord::UdpPortNumber() const { return ParseDecimal(Get(TextKey::UDPPort).text); }

void SettingsRecord::Reset() {
  mcProto = 0;
  mcStreamType = 1;
  mcTTL = 1;
  AUDIO_PID = 33;
  VIDEO_PID = 34;
  PMT_PID = 32;
  AudioOnlyStream = 0;
  EnableXNS = 0;
  EnableHTTP = 0;
  AlwaysBroadcast = 0;
  XNS_PORT = 1400;
  HTTP_PORT = 8000;
  Set(TextKey::UDPAddress, "235.1.1.1");
  Set(TextKey::UDPPort, "5000");
  Set(TextKey::BindAddress, "127.0.0.1");
}

int32_t ParseDecimal(const char* text) { return platform::ParseDecimalInt(text); }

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
  Settings.Reset();
  // The keys in the order they are read; the numbers are cut by masks.
  Settings.mcProto = ReadMasked("mcProto", 0, 0x1);
  Settings.mcStreamType = ReadMasked("mcStreamType", 1, 0x1);
  Settings.mcTTL = ReadMasked("mcTTL", 1, 0x3F);
  Settings.AUDIO_PID = ReadMasked("AUDIO_PID", 33, 0x1FFF);
  Settings.VIDEO_PID = ReadMasked("VIDEO_PID", 34, 0x1FFF);
  Settings.PMT_PID = ReadMasked("PMT_PID", 32, 0x1FFF);
  Settings.AudioOnlyStream = ReadMasked("AudioOnlyStream", 0, 0x1);
  ReadText("UDPAddress", TextKey::UDPAddress, "235.1.1.1", kAddressRoom);
  ReadText("UDPPort", TextKey::UDPPort, "5000", kPortRoom);
  ReadText("BindAddress", TextKey::BindAddress, "127.0.0.1", kAddressRoom);
  Settings.EnableXNS = ReadMasked("EnableXNS", 0, 0x1);
  Settings.EnableHTTP = ReadMasked("EnableHTTP", 0, 0x1);
  Settings.AlwaysBroadcast = ReadMasked("AlwaysBroadcast", 0, 0x1);
  Settings.XNS_PORT = ReadMasked("XNS_PORT", 1400, 0xFFFF);
  Settings.HTTP_PORT = ReadMasked("HTTP_PORT", 8000, 0xFFFF);
}

void SaveSettings() {
  WriteText("BindAddress", TextKey::BindAddress);
  WriteText("UDPAddress", TextKey::UDPAddress);
  WriteText("UDPPort", TextKey::UDPPort);
  WriteNumber("mcTTL", Settings.mcTTL);
  WriteFlag("mcProto", Settings.mcProto);
  WriteFlag("mcStreamType", Settings.mcStreamType);
  WriteNumber("AUDIO_PID", Settings.AUDIO_PID);
  WriteNumber("VIDEO_PID", Settings.VIDEO_PID);
  WriteNumber("PMT_PID", Settings.PMT_PID);
  WriteFlag("AudioOnlyStream", Settings.AudioOnlyStream);
  WriteFlag("EnableXNS", Settings.EnableXNS);
  WriteFlag("EnableHTTP", Settings.EnableHTTP);
  WriteFlag("AlwaysBroadcast", Settings.AlwaysBroadcast);
  WriteNumber("XNS_PORT", Settings.XNS_PORT);
  WriteNumber("HTTP_PORT", Settings.HTTP_PORT);
}

uint32_t ReadHttpContentLength() {
  return static_cast<uint32_t>(
      platform::ReadProfileInt(kSection, "HTTPContentLength", 0, SettingsPath));
}

}  // namespace nimbus
