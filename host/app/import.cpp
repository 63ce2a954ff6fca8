/*
 * Turns an M3U playlist or a dvbv5 channel file into the text of a channels.ini. ImportM3u and
 * ImportDvbv5 walk their input in file order, build a candidate channel per entry and hand it to a
 * Collector, which applies the shared limits and records in the Import what was kept, skipped or
 * renamed. FormatChannelsIni then writes that Import out. Channels have no stored number: their
 * position in the vector, counted from 1, becomes both their Id and the number the favourites
 * refer to.
 */
#include "host/app/import.h"

#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "host/app/dvb_channels.h"
#include "host/core/dvbcore.h"

namespace dvbcore {

namespace {

// The casts matter: isspace is undefined for negative values, which bytes of UTF-8 text can be
// where char is signed.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Works byte by byte, so accented letters in UTF-8 are not folded, and names that differ only in
// the case of such a letter count as different.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lines without their CR, the byte-order mark gone.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // A byte-order mark left in place would keep the first line from matching "#EXTM3U".
  std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
  std::string line;
  // Empty lines are kept, so index + 1 is the line number that reports show.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The scheme of "scheme://...", lower case, or "" for a path.
std::string Scheme(const std::string& source) {
  const size_t colon = source.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    const char c = source[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return Lower(source.substr(0, colon));
}

// What the host's live source opens (libavformat's protocols users have).
const std::set<std::string> kSchemes = {"udp",  "rtp",  "http", "https", "srt",
                                        "rist", "rtsp", "rtmp", "file"};

// ENTRY as the host opens it, taken from ORIGIN (a path or a URL) when relative.
std::string Resolve(const std::string& entry, const std::string& origin) {
  // The entry must not be empty, since its first character is read below; ImportM3u skips blank
  // lines before it gets here.
  if (!Scheme(entry).empty()) {
    if (Scheme(entry) == "file") return entry.substr(7);  // file:///x -> /x
    return entry;
  }
  const std::string scheme = Scheme(origin);
  if (scheme.empty() || scheme == "file") {
    if (entry[0] == '/') return entry;
    // From "/tv/list.m3u", "a.ts" becomes "/tv/a.ts". An origin without any slash gives "./a.ts".
    const std::string path = scheme.empty() ? origin : origin.substr(7);
    const size_t slash = path.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + entry;
  }
  // Searching for the path has to start after "://", or its slashes would be taken for the start
  // of the path.
  const size_t hostStart = origin.find("://") + 3;
  const size_t pathStart = origin.find('/', hostStart);
  if (entry[0] == '/')
    return origin.substr(0, pathStart == std::string::npos ? origin.size() : pathStart) + entry;
  if (pathStart == std::string::npos) return origin + "/" + entry;
  const size_t end = origin.find_first_of("?#", pathStart);
  const std::string path = origin.substr(0, end == std::string::npos ? origin.size() : end);
  return path.substr(0, path.find_last_of('/') + 1) + entry;
}

// NAME in at most ROOM bytes, no character split.
std::string CutName(const std::string& name, size_t room = kEntryNameRoom) {
  if (name.size() <= room) return name;
  // name[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte (10xxxxxx), its
  // character began earlier, so the cut moves back to that start. A two-byte letter at bytes 63
  // and 64 with room for 64 is dropped whole, leaving 63 bytes.
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return Trim(name.substr(0, cut));
}

// Adds a channel with the checks every import shares: room in the channel
// table, a name that fits and that no other channel has, a source not taken.
class Collector {
 public:
  // Keeps a reference, so the Import must outlive the collector. Names and sources are remembered
  // only for channels added through this collector.
  explicit Collector(Import& result) : result_(result) {}

  void Skip(int line, const std::string& what, const std::string& reason) {
    result_.skipped.push_back("line " + std::to_string(line) + (what.empty() ? "" : " ") + what +
                              ": " + reason);
  }

  // RENAME: a second channel of a name gets " (2)"; otherwise it is left out.
  void Add(int line, ImportedChannel c, bool rename) {
    const std::string what = "\"" + c.name + "\"";
    if (result_.channels.size() >= kTableRoom) {
      Skip(line, what,
           "the host's channel table holds " + std::to_string(kTableRoom) + " channels");
      return;
    }
    // Duplicates are looked for after the cut, so two long names that differ only beyond the limit
    // count as the same.
    std::string name = CutName(c.name);
    if (!rename && names_.count(Lower(name))) {
      Skip(line, what, "a second channel of this name (its source finds the first)");
      return;
    }
    // Sources are compared as exact text, after relative entries have been resolved.
    auto taken = sources_.find(c.source);
    if (taken != sources_.end()) {
      Skip(line, what, "the same source as line " + std::to_string(taken->second));
      return;
    }
    // Each try starts again from the original name, so suffixes never pile up. The suffix counts
    // towards the limit: with room for 64 bytes, " (2)" takes 4 and leaves 60 for the name.
    for (int n = 2; names_.count(Lower(name)); ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      name = CutName(c.name, kEntryNameRoom - suffix.size()) + suffix;
    }
    if (name != c.name)
      result_.renamed.push_back("line " + std::to_string(line) + " " + what + " is named \"" +
                                name + "\"");
    c.name = name;
    // Registered only once the channel is accepted, so a skipped entry never blocks a later one.
    // The source is copied here before the channel is moved away.
    names_.insert(Lower(name));
    sources_.emplace(c.source, line);
    result_.channels.push_back(std::move(c));
  }

 private:
  Import& result_;
  std::set<std::string> names_;
  std::map<std::string, int> sources_;
};

// The line is that of the #EXTINF itself, which the reports name rather than the URL's line.
struct ExtInf {
  int line = 0;
  std::map<std::string, std::string> attributes;  // keys lower case
  std::string title;
};

// "#EXTINF:-1 tvg-id="a" group-title="News, Local",Title": attributes in any
// order, quoted values may hold commas; the title follows the first comma
// outside quotes.
ExtInf ParseExtInf(const std::string& line, int number) {
  ExtInf e;
  e.line = number;
  size_t at = line.find(':') + 1;
  const size_t n = line.size();
  auto blank = [&](size_t i) { return std::isspace(static_cast<unsigned char>(line[i])); };
  while (at < n && !blank(at) && line[at] != ',') ++at;  // the duration
  // Each pass handles one attribute or bare word and ends at the title or the end of the line; a
  // line without a comma outside quotes has an empty title.
  while (at < n) {
    while (at < n && blank(at)) ++at;
    if (at >= n) break;
    if (line[at] == ',') {
      e.title = Trim(line.substr(at + 1));
      break;
    }
    const size_t keyStart = at;
    while (at < n && line[at] != '=' && line[at] != ',' && !blank(at)) ++at;
    const std::string key = Lower(line.substr(keyStart, at - keyStart));
    // The position stays on the blank or comma, so the next pass can still see the comma that
    // starts the title.
    if (at >= n || line[at] != '=') continue;  // a bare word: no value
    ++at;
    std::string value;
    if (at < n && (line[at] == '"' || line[at] == '\'')) {
      const char quote = line[at++];
      // A quote that is never closed takes the rest of the line as its value, which leaves no
      // title.
      const size_t close = line.find(quote, at);
      const size_t end = close == std::string::npos ? n : close;
      value = line.substr(at, end - at);
      at = close == std::string::npos ? n : close + 1;
    } else {
      const size_t start = at;
      while (at < n && line[at] != ',' && !blank(at)) ++at;
      value = line.substr(start, at - start);
    }
    // emplace keeps the first value when a key is repeated.
    e.attributes.emplace(key, Trim(value));
  }
  return e;
}

// Appends only what is new, comparing with case: "News; Sport;News" adds News and Sport. Empty
// items count as known and so are dropped.
void AddGroups(const std::string& list, std::vector<std::string>& groups) {
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ';')) {
    item = Trim(item);
    bool known = item.empty();
    for (const std::string& g : groups) known = known || g == item;
    if (!known) groups.push_back(item);
  }
}

}  // namespace

// The first line that is not blank decides. A bare "#EXTINF" is accepted for playlists without the
// usual header, and a blank text gives false.
bool LooksLikeM3u(const std::string& text) {
  for (const std::string& raw : Lines(text)) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    return line.rfind("#EXTM3U", 0) == 0 || line.rfind("#EXTINF", 0) == 0;
  }
  return false;
}

Import ImportM3u(const std::string& text, const std::string& origin) {
  Import result;
  Collector collect(result);
  // True between an #EXTINF line and its URL; entry holds meaningful data for the current channel
  // only in that span.
  bool haveEntry = false;
  ExtInf entry;
  std::string nextGroup;  // #EXTGRP, for the next entry
  const std::vector<std::string> lines = Lines(text);
  auto label = [](const ExtInf& e) {
    auto name = e.attributes.find("tvg-name");
    const std::string n = !e.title.empty()             ? e.title
                          : name != e.attributes.end() ? name->second
                                                       : std::string();
    return n.empty() ? std::string() : "\"" + n + "\"";
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string line = Trim(lines[i]);
    if (line.empty()) continue;
    if (line.find('\0') != std::string::npos) {
      collect.Skip(number, "", "binary data");
      continue;
    }
    if (line.rfind("#EXTINF:", 0) == 0) {
      // A second #EXTINF before any URL means the pending one never got its address, so it is
      // reported before being overwritten.
      if (haveEntry) collect.Skip(entry.line, label(entry), "no URL after its #EXTINF line");
      entry = ParseExtInf(line, number);
      haveEntry = true;
      continue;
    }
    if (line.rfind("#EXTGRP:", 0) == 0) {
      // May stand before or after the #EXTINF line, since it is used only when the URL arrives.
      nextGroup = Trim(line.substr(8));
      continue;
    }
    if (line[0] == '#') continue;  // #EXTM3U, #EXTVLCOPT and other options
    if (!haveEntry) {
      collect.Skip(number, "\"" + line + "\"", "a URL without an #EXTINF line (no name)");
      continue;
    }
    // The URL uses up its #EXTINF even if the channel is skipped below, so a second URL after it
    // is reported as having no name.
    haveEntry = false;
    ImportedChannel c;
    auto attr = [&entry](const char* key) {
      auto it = entry.attributes.find(key);
      return it == entry.attributes.end() ? std::string() : it->second;
    };
    c.tvgId = attr("tvg-id");
    c.tvgName = attr("tvg-name");
    c.name = entry.title.empty() ? c.tvgName : entry.title;
    AddGroups(attr("group-title"), c.groups);
    // Adds to the groups from group-title without repeating them. Clearing it next keeps the group
    // from reaching later entries.
    AddGroups(nextGroup, c.groups);
    nextGroup.clear();
    if (Lower(attr("radio")) == "true") c.video = false;
    const std::string scheme = Scheme(line);
    if (c.name.empty()) {
      collect.Skip(entry.line, "", "neither a title nor a tvg-name");
      continue;
    }
    // An empty scheme is a path, absolute or relative, and passes.
    if (!scheme.empty() && !kSchemes.count(scheme)) {
      collect.Skip(entry.line, "\"" + c.name + "\"",
                   scheme + ": is not a kind of source the host opens");
      continue;
    }
    if (scheme == "file" && line.compare(7, 1, "/") != 0) {
      collect.Skip(entry.line, "\"" + c.name + "\"", "a file:// URL without an absolute path");
      continue;
    }
    c.source = Resolve(line, origin);
    collect.Add(entry.line, std::move(c), true);
  }
  // The last #EXTINF has no later line to reveal that its URL is missing.
  if (haveEntry) collect.Skip(entry.line, label(entry), "no URL after its #EXTINF line");
  return result;
}

bool ImportDvbv5(const std::string& text, const std::string& path, Import& result,
                 std::string& error) {
  // In a dvb: source these characters end the path, so such a file could not be found again from
  // the text.
  if (path.find('#') != std::string::npos || path.find('?') != std::string::npos) {
    error = path + ": a dvb: source cannot name a file whose path holds '#' or '?'";
    return false;
  }
  std::vector<DvbChannel> channels;
  // On failure the result has not been touched.
  if (!ParseDvbChannelFile(text, channels, error)) return false;
  Collector collect(result);
  for (const DvbChannel& d : channels) {
    const std::string what = "\"" + d.name + "\"";
    if (!d.fault.empty()) {
      collect.Skip(d.line, what, d.fault);
      continue;
    }
    if (d.videoPids.empty() && d.audioPids.empty()) {
      collect.Skip(d.line, what, "no VIDEO_PID or AUDIO_PID: neither TV nor radio");
      continue;
    }
    ImportedChannel c;
    c.name = d.name;
    DvbSpec spec;
    spec.path = path;
    spec.channel = d.name;
    // The source carries the full name even if Collector shortens the displayed one, because the
    // tuner looks the channel up by it.
    c.source = FormatDvbSource(spec);
    c.video = !d.videoPids.empty();
    c.audio = !d.audioPids.empty();
    // One entry per audio PID: two PIDs are written as "0,0", and none leaves the list empty.
    c.audioCodings.assign(d.audioPids.size(), 0);
    // No renaming here: a dvb: source finds its channel by name, so a second one would play the
    // first.
    collect.Add(d.line, std::move(c), false);
  }
  return true;
}

// AddGroups serves here to drop repeats across channels while keeping the order of first
// appearance.
std::vector<std::string> FavouriteGroups(const Import& result) {
  std::vector<std::string> groups;
  for (const ImportedChannel& c : result.channels)
    for (const std::string& g : c.groups) AddGroups(g, groups);
  return groups;
}

std::string FormatChannelsIni(const Import& result, const std::string& origin) {
  const std::vector<std::string> groups = FavouriteGroups(result);

  std::ostringstream out;
  out << "; Channel list of dvbcore, imported from " << origin << ".\n"
      << "; Video, Audio and AudioCodings are what the source is expected to carry.\n"
      << "[Channels]\nCount=" << result.channels.size() << "\n";
  for (size_t i = 0; i < result.channels.size(); ++i) {
    const ImportedChannel& c = result.channels[i];
    out << "[Channel" << i + 1 << "]\nId=" << i + 1 << "\nName=" << c.name
        << "\nSource=" << c.source << "\nVideo=" << (c.video ? 1 : 0)
        << "\nAudio=" << (c.audio ? 1 : 0) << "\nAudioCodings=";
    // The comma goes before every value but the first, so an empty list writes nothing after the
    // equals sign.
    for (size_t a = 0; a < c.audioCodings.size(); ++a) out << (a ? "," : "") << c.audioCodings[a];
    out << "\nAudioTrack=0\nSignal=100\nScrambled=0\n";
    if (!c.tvgId.empty()) out << "TvgId=" << c.tvgId << "\n";
    if (!c.tvgName.empty()) out << "TvgName=" << c.tvgName << "\n";
  }
  out << "[Favorites]\nCount=" << groups.size() << "\n";
  for (size_t g = 0; g < groups.size(); ++g) {
    out << "[Favorite" << g + 1 << "]\nId=" << g + 1 << "\nName=" << groups[g] << "\nChannels=";
    bool first = true;
    for (size_t i = 0; i < result.channels.size(); ++i) {
      // A channel's own groups hold no repeats, so its number appears at most once per favourite.
      // Groups are taken from the channels themselves, so every favourite lists at least one;
      // channels 1 and 3 give "1,3".
      for (const std::string& cg : result.channels[i].groups) {
        if (cg != groups[g]) continue;
        out << (first ? "" : ",") << i + 1;
        first = false;
      }
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace dvbcore
