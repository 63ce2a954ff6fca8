// dvbv5 channel files (what dvbv5-scan writes): "[CHANNEL NAME]" sections of
// "KEY = VALUE" lines, '#' starts a comment. And the text of a "dvb:" source:
//
//   dvb:PATH[?adapter=N[&frontend=M]]#CHANNEL NAME
//
// PATH is the channel file, the name is everything after the first '#'
// (matched without regard to case), adapter and frontend default to 0.
// No libdvbv5 here: this part builds everywhere and is shared by the tuner
// and the importer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dvbcore {

constexpr const char* kDvbPrefix = "dvb:";

struct DvbChannel {
  std::string name;
  int line = 0;                                             // of the section header
  std::vector<std::pair<std::string, std::string>> values;  // keys upper case, in file order
  std::string deliverySystem;
  uint64_t frequency = 0;
  int serviceId = -1;  // -1: none given
  std::vector<uint16_t> videoPids;
  std::vector<uint16_t> audioPids;
  // Why this entry cannot be tuned (a missing or bad value); empty when fine.
  std::string fault;
};

// Parses a whole file. Fails (with "line N: reason") only on text that is not
// a channel file at all; a bad entry is kept with its fault set.
bool ParseDvbChannelFile(const std::string& text, std::vector<DvbChannel>& channels,
                         std::string& error);
// Reads PATH; the error names the file.
bool LoadDvbChannelFile(const std::string& path, std::vector<DvbChannel>& channels,
                        std::string& error);

struct DvbSpec {
  std::string path;
  std::string channel;
  int adapter = 0;
  int frontend = 0;
};
// SPEC is the text after "dvb:".
bool ParseDvbSpec(const std::string& spec, DvbSpec& parsed, std::string& error);
// The whole source text, "dvb:" included; the inverse of ParseDvbSpec.
std::string FormatDvbSource(const DvbSpec& spec);

// Parses SPEC, reads its file and finds its channel; the error says which of
// these failed, or the channel's fault.
bool FindDvbChannel(const std::string& spec, DvbSpec& parsed, DvbChannel& channel,
                    std::string& error);

}  // namespace dvbcore
