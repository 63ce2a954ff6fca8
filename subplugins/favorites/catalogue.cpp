#include "subplugins/favorites/catalogue.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace favorites {
namespace {

using Section = std::map<std::string, std::string>;  // lower-case key -> value

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Profile form: "[section]" lines and "key=value" lines; sections and keys
// match without regard to case and the first of a repeated one counts, as
// the profile routines read it. Lines starting with ';' are comments.
std::map<std::string, Section> ParseProfile(const std::string& text) {
  std::map<std::string, Section> sections;
  Section* current = nullptr;
  // A UTF-8 byte-order mark, as some editors write it, is not part of the text.
  size_t pos = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      current = &sections[Lower(Trim(line.substr(1, close - 1)))];
      continue;
    }
    size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    if (key.empty()) continue;
    std::string value = Trim(line.substr(eq + 1));
    // A value in matching quotes loses them, as the profile routines do.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->emplace(key, value);  // first wins
  }
  return sections;
}

const std::string* Find(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

// Unsigned decimal: blanks, an optional '+', digits; anything else, or a
// value past 32 bits, gives `fallback`.
uint32_t ParseUnsigned(const std::string& text, uint32_t fallback) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return fallback;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return fallback;
  }
  return static_cast<uint32_t>(v);
}

uint32_t Number(const Section& s, const char* key, uint32_t fallback) {
  const std::string* v = Find(s, key);
  return v ? ParseUnsigned(*v, fallback) : fallback;
}

std::string Text(const Section& s, const char* key) {
  const std::string* v = Find(s, key);
  return v ? *v : std::string();
}

}  // namespace

std::string CutName(const std::string& name) {
  if (name.size() <= kNameRoom) return name;
  size_t cut = kNameRoom;
  // Back off over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

Catalogue ParseCatalogue(const std::string& text, const std::string& folder) {
  Catalogue cat;
  std::map<std::string, Section> profile = ParseProfile(text);
  static const Section kEmpty;
  auto section = [&](const std::string& name) -> const Section& {
    auto it = profile.find(name);
    return it == profile.end() ? kEmpty : it->second;
  };

  // Counts beyond the number of sections cannot all be real; the bound keeps
  // a wild Count from looping for long.
  const uint32_t sectionCount = static_cast<uint32_t>(profile.size());
  uint32_t count = std::min(Number(section("channels"), "count", 0), sectionCount);
  for (uint32_t n = 1; n <= count; ++n) {
    auto it = profile.find("channel" + std::to_string(n));
    if (it == profile.end()) continue;
    const Section& s = it->second;
    Channel ch;
    ch.id = Number(s, "id", 0);
    if (ch.id == 0 || cat.byId.count(ch.id)) continue;
    ch.name = CutName(Text(s, "name"));
    std::string source = Text(s, "source");
    if (source.empty() || source.rfind("exec:", 0) == 0 || source[0] == '/')
      ch.source = source;
    else
      ch.source = folder + source;
    ch.video = Number(s, "video", 0) != 0;
    ch.audio = Number(s, "audio", 0) != 0;
    ch.scrambled = Number(s, "scrambled", 0) != 0;
    cat.byId.emplace(ch.id, cat.channels.size());
    cat.channels.push_back(std::move(ch));
  }

  std::unordered_set<uint32_t> groupIds;
  uint32_t groups = std::min(Number(section("favorites"), "count", 0), sectionCount);
  for (uint32_t n = 1; n <= groups; ++n) {
    auto it = profile.find("favorite" + std::to_string(n));
    if (it == profile.end()) continue;
    const Section& s = it->second;
    Group g;
    g.id = Number(s, "id", 0);
    if (g.id == 0 || !groupIds.insert(g.id).second) continue;
    g.name = CutName(Text(s, "name"));
    std::string list = Text(s, "channels");
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      uint32_t id = ParseUnsigned(Trim(list.substr(pos, comma - pos)), 0);
      auto found = cat.byId.find(id);
      if (id != 0 && found != cat.byId.end()) g.channels.push_back(found->second);
      pos = comma + 1;
    }
    cat.groups.push_back(std::move(g));
  }
  return cat;
}

}  // namespace favorites
