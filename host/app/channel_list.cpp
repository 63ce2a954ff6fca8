/*
 * Turns the text of a channel list into Channel records and tells live sources from other ones.
 * ParseChannelList first gathers the whole text into maps of sections with lower-case names and
 * keys, then walks Channel1 to ChannelN, with Reader looking up sections and numbers and storing
 * the reason of a failure. LoadChannelFile reads the file, hands the text to that parser, puts the
 * path before its reason and resolves relative sources. The caller's vector is replaced only after
 * the last check, so a failed load leaves the old list in place.
 */
#include "host/app/channel_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/app/dvb_channels.h"

namespace dvbcore {

namespace {

using Section = std::map<std::string, std::string>;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Unsigned decimal up to `max`; nothing but digits.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  // Ten digits are enough for 4294967295 and cannot overflow 64 bits, so the comparison with max
  // at the end is exact. Leading zeros count as digits: eleven characters are refused even for a
  // small number.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// Holds references only, so the section map and the error string must outlive it.
class Reader {
 public:
  Reader(const std::map<std::string, Section>& sections, std::string& error)
      : sections_(sections), error_(error) {}

  const Section* Find(const std::string& name) const {
    auto it = sections_.find(Lower(name));
    return it == sections_.end() ? nullptr : &it->second;
  }

  bool Number(const Section& s, const std::string& section, const char* key, uint64_t max,
              bool required, uint64_t fallback, uint64_t& value) {
    auto it = s.find(Lower(key));
    if (it == s.end()) {
      // Only a missing key gets the fallback. A key with an empty value, such as Video=, goes on
      // to ParseUnsigned and fails.
      if (!required) {
        value = fallback;
        return true;
      }
      return Fail("[" + section + "] has no " + key);
    }
    if (!ParseUnsigned(it->second, max, value))
      return Fail("[" + section + "] " + key + "=" + it->second + " is not a number from 0 to " +
                  std::to_string(max));
    return true;
  }

  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

 private:
  const std::map<std::string, Section>& sections_;
  std::string& error_;
};

bool EndsWith(const std::string& text, const char* suffix) {
  // suffix must be in lower case, as only the end of text is lowered.
  const std::string tail = suffix;
  return text.size() >= tail.size() && Lower(text.substr(text.size() - tail.size())) == tail;
}

}  // namespace

bool IsUrl(const std::string& source) {
  if (source.rfind(kDvbPrefix, 0) == 0) return true;
  const size_t colon = source.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsLiveSource(const std::string& source) {
  // Comes first because a command may end like a stream file: exec:cat a.ts is not live.
  if (source.rfind(kExecPrefix, 0) == 0) return false;
  if (IsUrl(source)) return true;
  for (const char* suffix : {".ts", ".m2ts", ".mts", ".trp", ".m3u8"})
    if (EndsWith(source, suffix)) return true;
  return false;
}

bool ParseChannelList(const std::string& text, std::vector<Channel>& channels, std::string& error) {
  std::map<std::string, Section> sections;
  Section* current = nullptr;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find('\0') != std::string::npos) {
      error = "line " + std::to_string(number) + ": binary data, not a text file";
      return false;
    }
    // Also takes off the CR of a CR LF line end.
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos || close == 1) {
        error = "line " + std::to_string(number) + ": broken section header";
        return false;
      }
      // A repeated header continues the section it named before. The pointer stays valid while
      // more sections are added, as std::map does not move its elements.
      current = &sections[Lower(Trim(line.substr(1, close - 1)))];
      continue;
    }
    // The first = splits the line, so a value may hold more of them: Source=exec:play a=1 has the
    // value exec:play a=1.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "line " + std::to_string(number) + ": neither a section nor a key=value line";
      return false;
    }
    if (current == nullptr) {
      error = "line " + std::to_string(number) + ": key outside any section";
      return false;
    }
    // The first of two equal keys counts, as with the profile routines.
    current->emplace(Lower(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)));
  }

  Reader reader(sections, error);
  const Section* head = reader.Find("Channels");
  if (head == nullptr) return reader.Fail("no [Channels] section");
  uint64_t count = 0;
  if (!reader.Number(*head, "Channels", "Count", kTableRoom, true, 0, count)) return false;
  if (count == 0) return reader.Fail("[Channels] Count=0: no channels");

  std::vector<Channel> list;
  std::set<uint32_t> ids;
  // Sections past Count are not looked at, and a gap in the numbering up to Count is an error.
  for (uint64_t i = 1; i <= count; ++i) {
    const std::string name = "Channel" + std::to_string(i);
    const Section* s = reader.Find(name);
    if (s == nullptr)
      return reader.Fail("no [" + name + "] section (Count=" + std::to_string(count) + ")");
    Channel c;
    uint64_t v = 0;
    if (!reader.Number(*s, name, "Id", 0xFFFFFFFFu, true, 0, v)) return false;
    if (v == 0) return reader.Fail("[" + name + "] Id=0 is not allowed");
    // Compared as numbers, so 7 and 07 are the same id.
    if (!ids.insert(static_cast<uint32_t>(v)).second)
      return reader.Fail("[" + name + "] Id=" + std::to_string(v) + " is used twice");
    c.id = static_cast<uint32_t>(v);

    // Direct lookups need the key in lower case, as stored. Name may be empty but must be there;
    // Source must not be empty.
    auto it = s->find("name");
    if (it == s->end()) return reader.Fail("[" + name + "] has no Name");
    if (it->second.size() > kEntryNameRoom)
      return reader.Fail("[" + name + "] Name is longer than 64 characters");
    c.name = it->second;

    it = s->find("source");
    if (it == s->end() || it->second.empty()) return reader.Fail("[" + name + "] has no Source");
    c.source = it->second;

    // v can be reused from key to key, since Number sets it whenever it returns true.
    if (!reader.Number(*s, name, "Video", 0xFFFF, false, 0, v)) return false;
    c.video = static_cast<uint16_t>(v);
    if (!reader.Number(*s, name, "Audio", 0xFFFF, false, 0, v)) return false;
    c.audio = static_cast<uint16_t>(v);
    if (!reader.Number(*s, name, "AudioTrack", 0xFFFF, false, 0, v)) return false;
    c.audioTrack = static_cast<uint16_t>(v);
    if (!reader.Number(*s, name, "Signal", 100, false, 100, v)) return false;
    c.signal = static_cast<uint16_t>(v);
    if (!reader.Number(*s, name, "Scrambled", 1, false, 0, v)) return false;
    c.scrambled = v != 0;
    if (!reader.Number(*s, name, "Program", 0xFFFF, false, 0, v)) return false;
    c.program = static_cast<uint32_t>(v);

    it = s->find("audiocodings");
    if (it != s->end() && !it->second.empty()) {
      std::istringstream codings(it->second);
      std::string item;
      // 3, 15 gives two codings; 3,,15 fails on the empty item, while a comma at the very end adds
      // no item.
      while (std::getline(codings, item, ',')) {
        if (!ParseUnsigned(Trim(item), 15, v))
          return reader.Fail("[" + name + "] AudioCodings=" + it->second +
                             " is not a comma list of codings 0 to 15");
        c.audioCodings.push_back(static_cast<uint32_t>(v));
      }
      if (c.audioCodings.size() > kEntryAudioWordsRoom)
        return reader.Fail("[" + name + "] AudioCodings has more than " +
                           std::to_string(kEntryAudioWordsRoom) + " tracks");
    }
    list.push_back(std::move(c));
  }
  channels = std::move(list);
  return true;
}

bool LoadChannelFile(const std::string& path, std::vector<Channel>& channels, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot read the channel list (" + std::strerror(errno) + ")";
    return false;
  }
  constexpr std::streamoff kMaxFileSize = 1 << 20;  // a channel list is a few kilobytes
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size > kMaxFileSize) {
    error = path + ": too large for a channel list (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  std::string reason;
  if (!ParseChannelList(text.str(), channels, reason)) {
    error = path + ": " + reason;
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  for (Channel& c : channels) {
    if (c.source.rfind(kDvbPrefix, 0) == 0) {
      // dvb:FILE#NAME: a relative FILE lies beside the channel list too.
      const size_t file = std::strlen(kDvbPrefix);
      // With the folder lists, dvb:scan.conf#News becomes dvb:lists/scan.conf#News; the prefix
      // stays in front.
      if (c.source.size() > file && c.source[file] != '/') c.source.insert(file, folder + "/");
      continue;
    }
    // Commands, absolute paths and URLs stay as written. The source has a first character, as
    // ParseChannelList refuses an empty one.
    if (c.source.rfind(kExecPrefix, 0) == 0 || c.source[0] == '/' || IsUrl(c.source)) continue;
    c.source = folder + "/" + c.source;
  }
  return true;
}

}  // namespace dvbcore
