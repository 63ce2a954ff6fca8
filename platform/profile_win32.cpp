// The system's own private-profile routines.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/decimal.h"
#include "platform/profile.h"

namespace platform {
namespace {

// Given as the default, so that a missing key can be told from an empty one.
constexpr char kMissing[] = "\x7f";

// Why the last write of this thread failed.
thread_local DWORD WriteError = 0;

// Only a regular file of bounded size is read at all.
bool Readable(const char* path) {
  return CheckProfileFile(path) == ProfileFile::Usable;
}

}  // namespace

// The system's routines read the file as they do.
ProfileSnapshot::ProfileSnapshot(const char* path) : state_(CheckProfileFile(path)) {}
ProfileSnapshot::~ProfileSnapshot() {}

ProfileFile CheckProfileFile(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!path || !*path || !GetFileAttributesExA(path, GetFileExInfoStandard, &data))
    return ProfileFile::Missing;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return ProfileFile::NotRegular;
  const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return size > kMaxProfileBytes ? ProfileFile::TooLarge : ProfileFile::Usable;
}

std::string LastProfileWriteError() {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, WriteError, 0, text, sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(WriteError) : out;
}

int32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path) {
  if (!section || !key || !path || !*path || !Readable(path)) return defaultValue;
  char value[64];
  GetPrivateProfileStringA(section, key, kMissing, value, sizeof value, path);
  if (std::strcmp(value, kMissing) == 0) return defaultValue;
  return ProfileDecimal(value);
}

size_t ReadProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                         size_t room, const char* path) {
  if (!out || room == 0) return 0;
  if (!section || !key || !path || !*path || !Readable(path)) {
    const char* value = defaultValue ? defaultValue : "";
    size_t n = std::strlen(value) < room - 1 ? std::strlen(value) : room - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return n;
  }
  const DWORD room32 = room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(room);
  return GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", out, room32,
                                  path);
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
  if (!section || !key || !path || !*path) {
    WriteError = ERROR_INVALID_PARAMETER;
    return false;
  }
  switch (CheckProfileFile(path)) {
    case ProfileFile::NotRegular:
      WriteError = ERROR_INVALID_NAME;
      return false;
    case ProfileFile::TooLarge:
      WriteError = ERROR_FILE_TOO_LARGE;
      return false;
    case ProfileFile::Missing:
    case ProfileFile::Usable:
      break;
  }
  // A line break in a value would start a new line of the file.
  std::string line = value ? value : "";
  line = line.substr(0, line.find_first_of("\r\n"));
  if (WritePrivateProfileStringA(section, key, line.c_str(), path) != 0) return true;
  WriteError = GetLastError();
  return false;
}

bool WriteProfileSection(const char* section, const ProfileEntry* entries, size_t count,
                         const char* path) {
  // The system's own writes, one key each; the other keys of the section stay.
  bool ok = section && path && *path;
  for (size_t i = 0; ok && i < count; ++i)
    ok = WriteProfileString(section, entries[i].key, entries[i].value, path);
  return ok;
}

void RemoveLeftoverSaves(const char*) {}

}  // namespace platform
