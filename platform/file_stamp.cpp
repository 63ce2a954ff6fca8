/*
 * Fills a FileStamp from one stat call, which follows symbolic links to their target.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace platform {

bool StampFile(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  // Any failure, not just a missing file, returns here with stamp untouched.
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp.device = st.st_dev;
  stamp.index = st.st_ino;
  stamp.size = st.st_size;
  stamp.changedSeconds = st.st_mtim.tv_sec;
  stamp.changedNanoseconds = st.st_mtim.tv_nsec;
  stamp.regular = S_ISREG(st.st_mode);
  return true;
}

}  // namespace platform
