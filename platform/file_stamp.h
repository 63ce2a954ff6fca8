// What tells one version of a file from the next: its identity, size and
// time of last change.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct FileStamp {
  uint64_t device = 0;
  uint64_t index = 0;  // the file's number on its device (0 where unknown)
  int64_t size = -1;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  bool regular = false;  // a plain file, not a folder or a device
  bool operator==(const FileStamp&) const = default;
};

// False when there is no such file.
bool StampFile(const std::string& path, FileStamp& stamp);

}  // namespace platform
