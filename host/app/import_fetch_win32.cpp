// The Windows build has no libavformat: a playlist is imported from a file.
#include "host/app/import.h"

namespace dvbcore {

bool FetchUrl(const std::string& url, size_t, std::string&, std::string& error) {
  error = url + ": this Windows build imports files only; download the playlist first";
  return false;
}

}  // namespace dvbcore
