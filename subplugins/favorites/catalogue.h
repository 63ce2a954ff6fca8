// The channel catalogue of a channels.ini: channels by id and the favourite
// groups, read once per version of the file and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace favorites {

constexpr size_t kNameRoom = 64;  // characters of a name, without the terminator

struct Channel {
  uint32_t id = 0;
  std::string name;    // at most kNameRoom bytes, never cut inside a UTF-8 sequence
  std::string source;  // full path, "exec:..." as written, or "" when none is given
  bool video = false;
  bool audio = false;
  bool scrambled = false;
};

struct Group {
  uint32_t id = 0;
  std::string name;
  std::vector<size_t> channels;  // indices into Catalogue::channels, in list order
};

struct Catalogue {
  std::vector<Channel> channels;
  std::unordered_map<uint32_t, size_t> byId;
  std::vector<Group> groups;
};

// Builds the catalogue from the text of a channels.ini; sources are taken
// relative to folder (which ends in '/'). Entries with id 0, a repeated
// channel id, and group members that name no channel are left out.
Catalogue ParseCatalogue(const std::string& text, const std::string& folder);

// Cuts a name to kNameRoom bytes at a character boundary.
std::string CutName(const std::string& name);

}  // namespace favorites
