// Private-profile files: "[section]" lines, then "key=value" lines. Sections
// and keys match without regard to case; a missing key gives the default;
// integers are read as decimal (ProfileDecimal of platform/decimal.h). A
// write keeps other sections, other keys and comments, and replaces the file
// atomically (temporary file, then rename), so a reader never sees half a
// file. Reads keep the last section read while its file is unchanged (same
// inode, size and modification time, and that time some seconds past), so a
// key read often costs a stat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

int32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path);
// Copies at most room - 1 characters and a terminator into out; returns the
// number of characters copied.
size_t ReadProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                         size_t room, const char* path);
// False when the file cannot be written; a read-only file (no write bit, or
// no write access) is left untouched.
bool WriteProfileString(const char* section, const char* key, const char* value, const char* path);

struct ProfileEntry {
  const char* key;
  const char* value;
};
// Writes a whole section's worth of keys in one step: each key given is set
// (replaced where it stands, else added at the end of the section, in the
// order given), and every other line of the file stays byte for byte, keys
// of the section that are not given as well (unlike the system's
// WritePrivateProfileSection, which drops them). On POSIX the file is
// replaced by one rename, so after a crash it holds either the old section
// or the new one. Written through a symbolic link, the link's target is
// replaced and the temporary file lies beside it. False as for
// WriteProfileString.
bool WriteProfileSection(const char* section, const ProfileEntry* entries, size_t count,
                         const char* path);

// A profile is read only when it is a regular file of at most this size; a
// link to a device, a pipe or a huge file reads as a missing one (every key
// gives its default), and a write to it fails.
constexpr uint64_t kMaxProfileBytes = 16u << 20;
enum class ProfileFile { Missing, Usable, NotRegular, TooLarge };
ProfileFile CheckProfileFile(const char* path);

// While one lives, this thread's reads of the path come from a single read
// of the file, so that a load of many keys opens it once. The system's
// routines read as they do.
class ProfileSnapshot {
 public:
  explicit ProfileSnapshot(const char* path);
  ~ProfileSnapshot();
  // What the file was when the snapshot began (CheckProfileFile).
  ProfileFile State() const { return state_; }
  ProfileSnapshot(const ProfileSnapshot&) = delete;
  ProfileSnapshot& operator=(const ProfileSnapshot&) = delete;

 private:
  bool owner_ = false;  // an inner one leaves the outer snapshot in place
  ProfileFile state_ = ProfileFile::Missing;
};

// The system's words for why the last write of this thread failed.
std::string LastProfileWriteError();

// Removes what a save that was cut short (a killed process) left beside the
// file: its temporary files, named so that no user's file matches, and only
// those older than a minute, as another process may be saving right now.
// Nothing to do where the system writes profiles.
void RemoveLeftoverSaves(const char* path);

}  // namespace platform
