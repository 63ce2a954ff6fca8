// A playlist from a URL through libavformat's I/O layer, which speaks
// http(s) with redirects, proxies and TLS.
extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "host/app/import.h"

namespace dvbcore {

bool FetchUrl(const std::string& url, size_t limit, std::string& text, std::string& error) {
  av_log_set_level(AV_LOG_FATAL);  // the reason is ours to print, once
  avformat_network_init();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rw_timeout", "15000000", 0);  // us: a dead server ends the import
  av_dict_set(&options, "user_agent", "dvbcore", 0);
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(opened, reason, sizeof reason);
    error = url + ": cannot fetch it (" + reason + ")";
    return false;
  }
  std::string body;
  unsigned char buffer[16384];
  int n;
  while ((n = avio_read(io, buffer, sizeof buffer)) > 0) {
    body.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    if (body.size() > limit) {
      avio_closep(&io);
      error = url + ": more than " + std::to_string(limit) + " bytes, not a playlist";
      return false;
    }
  }
  avio_closep(&io);
  if (n < 0 && n != AVERROR_EOF) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(n, reason, sizeof reason);
    error = url + ": the transfer broke off (" + reason + ")";
    return false;
  }
  text = std::move(body);
  return true;
}

}  // namespace dvbcore
