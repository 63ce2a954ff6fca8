// dvbcore --import: a channels.ini from what users already have, an IPTV
// provider's M3U playlist or a dvbv5 channel file.
//
// M3U: each "#EXTINF:" line and the URL after it make a channel. The name is
// the title after the attributes' comma (tvg-name when the title is empty);
// group-title (several split by ';') and "#EXTGRP:" (for the next entry)
// become favourite groups; tvg-id and tvg-name are kept as TvgId and TvgName;
// radio="true" marks a channel without video. A relative entry is taken from
// the playlist's folder or URL.
// dvbv5: each channel becomes "dvb:FILE#NAME", FILE the file's absolute path.
//
// Every entry left out is reported with its line and the reason; so is a
// name that had to change (cut to 64 bytes, or a second channel of that name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvbcore {

struct ImportedChannel {
  std::string name;
  std::string source;
  bool video = true;
  bool audio = true;
  std::vector<uint32_t> audioCodings{0};
  std::vector<std::string> groups;
  std::string tvgId;
  std::string tvgName;
};

struct Import {
  std::vector<ImportedChannel> channels;
  std::vector<std::string> skipped;  // "line N: ... : reason", one per entry left out
  std::vector<std::string> renamed;  // "line N: ... ", one per name changed
};

// ORIGIN: the playlist's absolute path or its URL, for relative entries.
Import ImportM3u(const std::string& text, const std::string& origin);
// PATH: the channel file's absolute path, which the dvb: sources name.
bool ImportDvbv5(const std::string& text, const std::string& path, Import& result,
                 std::string& error);
// Tells the two apart by their first line: "#EXTM3U"/"#EXTINF" or a "[" section.
bool LooksLikeM3u(const std::string& text);

// The favourite groups, in the order they first appear.
std::vector<std::string> FavouriteGroups(const Import& result);
// The channels.ini text: [Channels] with Count and ChannelN, then [Favorites]
// with the groups in the order they first appear.
std::string FormatChannelsIni(const Import& result, const std::string& origin);

// The whole body at URL (http, https, and what else libavformat reads), at
// most `limit` bytes; platform-specific.
bool FetchUrl(const std::string& url, size_t limit, std::string& text, std::string& error);

// dvbcore --import FROM [--channels OUT [--force]]: writes OUT (refusing to
// replace a file that exists unless FORCE) or, without OUT, standard output;
// the report goes to standard error. Returns the exit code.
int RunImport(const std::string& from, const std::string& out, bool force);

}  // namespace dvbcore
