/*
 * Fills a FileStamp from one attribute query, joining its 32-bit halves.
 */
#include <windows.h>

#include "platform/file_stamp.h"

namespace platform {

bool StampFile(const std::string& path, FileStamp& stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  // The query reports neither number, so files of equal size, time and kind compare equal.
  stamp.device = 0;
  stamp.index = 0;
  stamp.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  // 100-nanosecond steps since 1601.
  const uint64_t written =
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  // Ten million steps make a second: 10000025 gives 1 second and 2500 nanoseconds.
  stamp.changedSeconds = static_cast<int64_t>(written / 10000000u);
  stamp.changedNanoseconds = static_cast<int64_t>(written % 10000000u * 100u);
  stamp.regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return true;
}

}  // namespace platform
