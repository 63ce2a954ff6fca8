/*
 * Finds the tuning data for a source of the form dvb:FILE#CHANNEL NAME in a libdvbv5 channel file.
 * FindDvbChannel has the source split by ParseDvbSpec, loads the named file and picks the channel
 * by name; FormatDvbSource goes the other way, from the parts to the text. Errors have two levels:
 * a line that cannot be read refuses the whole file, while a bad or missing value is only noted in
 * the fault of its channel. That fault becomes an error when that channel is asked for, so one bad
 * entry does not block the others.
 */
#include "host/app/dvb_channels.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace dvbcore {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Decimal(const std::string& text, uint64_t max, uint64_t& value) {
  // Twelve digits cannot overflow 64 bits. value is overwritten even when a later character is
  // refused: 50x leaves 50 in it.
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// The delivery systems that libdvbv5 names in its files.
const std::set<std::string> kDeliverySystems = {
    "DVBC/ANNEX_A", "DVBC/ANNEX_B", "DVBC/ANNEX_C", "DVBC2", "DVBT",  "DVBT2", "DVBH",
    "DVBS",         "DVBS2",        "DSS",          "TURBO", "ISDBT", "ISDBS", "ISDBC",
    "ATSC",         "ATSCMH",       "DTMB",         "CMMB",  "DAB"};

// PIDs have 13 bits; in a transport stream 0x1FFF marks null packets, so the highest PID taken
// here is one below it.
constexpr uint64_t kMaxPid = 0x1FFE;

// Checks the values the tuner and the live source rely on, and fills them in.
void Check(DvbChannel& c) {
  auto fail = [&c](const std::string& why) {
    if (c.fault.empty()) c.fault = why;
  };
  bool delivery = false, frequency = false;
  // Keys arrive in upper case from the parser, but values as written, so the delivery system dvbt
  // is refused where DVBT passes. Other keys are passed over. When a key is repeated, the last
  // FREQUENCY or SERVICE_ID counts, while PID lists add up.
  for (const auto& [key, value] : c.values) {
    uint64_t v = 0;
    if (key == "DELIVERY_SYSTEM") {
      delivery = true;
      c.deliverySystem = value;
      if (!kDeliverySystems.count(value)) fail("DELIVERY_SYSTEM " + value + " is not known");
    } else if (key == "FREQUENCY") {
      frequency = true;
      if (!Decimal(value, 0xFFFFFFFFu, v) || v == 0)
        fail("FREQUENCY " + value + " is not a frequency");
      // Filled in even after a fault, so fault must be looked at before these fields are used.
      c.frequency = v;
    } else if (key == "SYMBOL_RATE" || key == "BANDWIDTH_HZ") {
      if (!Decimal(value, 0xFFFFFFFFu, v)) fail(key + " " + value + " is not a number");
    } else if (key == "SERVICE_ID") {
      if (!Decimal(value, 0xFFFF, v)) fail("SERVICE_ID " + value + " is not a service id");
      c.serviceId = static_cast<int>(v);
    } else if (key == "VIDEO_PID" || key == "AUDIO_PID") {
      // A list: "AUDIO_PID = 101 102".
      std::istringstream items(value);
      std::string item;
      while (items >> item) {
        // The PIDs before a bad item stay in the list: 101 x 102 leaves 101 and a fault.
        if (!Decimal(item, kMaxPid, v)) {
          fail(key + " " + value + " is not a list of PIDs");
          break;
        }
        (key == "VIDEO_PID" ? c.videoPids : c.audioPids).push_back(static_cast<uint16_t>(v));
      }
    }
  }
  if (!delivery) fail("no DELIVERY_SYSTEM");
  if (!frequency) fail("no FREQUENCY");
}

bool ReadSmallFile(const std::string& path, const char* what, std::string& text,
                   std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot read the " + what + " (" + std::strerror(errno) + ")";
    return false;
  }
  constexpr std::streamoff kMaxFileSize = 16 << 20;  // a whole satellite scan is a few MB
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || size > kMaxFileSize) {
    error = path + ": too large for a " + what + " (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::ostringstream all;
  all << file.rdbuf();
  text = all.str();
  return true;
}

}  // namespace

bool ParseDvbChannelFile(const std::string& text, std::vector<DvbChannel>& channels,
                         std::string& error) {
  std::vector<DvbChannel> list;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find('\0') != std::string::npos) {
      error = "line " + std::to_string(number) + ": binary data, not a channel file";
      return false;
    }
    // Must come before Trim, which would take the CR off unnoticed.
    if (!line.empty() && line.back() == '\r') {
      error = "line " + std::to_string(number) +
              ": ends in CR LF; libdvbv5 reads LF line ends only (convert it with dos2unix)";
      return false;
    }
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
      error = "line 1: begins with a byte-order mark, which libdvbv5 does not read";
      return false;
    }
    // Only whole lines are comments: a '#' may be part of a name ("[Sport #1]").
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // The header ends at the last character, so a name may hold brackets: [News [HD]] gives News
      // [HD]. The shortest header has three characters, which refuses [].
      if (line.back() != ']' || line.size() < 3) {
        error = "line " + std::to_string(number) + ": broken channel header";
        return false;
      }
      DvbChannel c;
      c.name = Trim(line.substr(1, line.size() - 2));
      c.line = number;
      list.push_back(std::move(c));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "line " + std::to_string(number) + ": neither a channel header nor KEY = VALUE";
      return false;
    }
    if (list.empty()) {
      error = "line " + std::to_string(number) + ": a value before the first channel";
      return false;
    }
    list.back().values.emplace_back(Upper(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)));
  }
  if (list.empty()) {
    error = "no channels (no [CHANNEL NAME] sections)";
    return false;
  }
  // Only now are all lines of a channel in, so that a missing DELIVERY_SYSTEM or FREQUENCY can be
  // told.
  for (DvbChannel& c : list) Check(c);
  channels = std::move(list);
  return true;
}

bool LoadDvbChannelFile(const std::string& path, std::vector<DvbChannel>& channels,
                        std::string& error) {
  std::string text, reason;
  if (!ReadSmallFile(path, "dvbv5 channel file", text, error)) return false;
  if (!ParseDvbChannelFile(text, channels, reason)) {
    error = path + ": " + reason;
    return false;
  }
  return true;
}

// spec comes without its dvb: prefix; parsed is set only on success.
bool ParseDvbSpec(const std::string& spec, DvbSpec& parsed, std::string& error) {
  // The first # ends the file part, so a channel name may hold more of them but the path none:
  // scan.conf#Sport #1 asks for Sport #1 in scan.conf.
  const size_t hash = spec.find('#');
  if (hash == std::string::npos || Trim(spec.substr(hash + 1)).empty()) {
    error = "dvb:" + spec + ": no channel name (dvb:FILE#CHANNEL NAME)";
    return false;
  }
  DvbSpec out;
  out.channel = Trim(spec.substr(hash + 1));
  out.path = spec.substr(0, hash);
  // "?adapter=N&frontend=M" ends the path only when it is made of just those.
  const size_t query = out.path.rfind('?');
  if (query != std::string::npos) {
    std::istringstream items(out.path.substr(query + 1));
    std::string item;
    bool options = true;
    DvbSpec numbers;
    // scan.conf?adapter=1 gives adapter 1 and keeps the default frontend. An unknown key or a
    // number above 255 ends the loop with options false, and what numbers holds is then dropped.
    while (options && std::getline(items, item, '&')) {
      const size_t eq = item.find('=');
      uint64_t v = 0;
      const std::string key = item.substr(0, eq);
      options = eq != std::string::npos && (key == "adapter" || key == "frontend") &&
                Decimal(item.substr(eq + 1), 255, v);
      (key == "adapter" ? numbers.adapter : numbers.frontend) = static_cast<int>(v);
    }
    if (options) {
      out.adapter = numbers.adapter;
      out.frontend = numbers.frontend;
      out.path.erase(query);
    } else if (out.path.find("adapter=", query) != std::string::npos ||
               out.path.find("frontend=", query) != std::string::npos) {
      // Only a tail that names one of the two options is taken for a mistake; a file called
      // what?.conf keeps its ? as part of the path.
      error = "dvb:" + spec + ": expected ?adapter=N&frontend=M with numbers from 0 to 255";
      return false;
    }
  }
  if (out.path.empty()) {
    error = "dvb:" + spec + ": no channel file (dvb:FILE#CHANNEL NAME)";
    return false;
  }
  parsed = std::move(out);
  return true;
}

// Leaves the options out when both are 0 and otherwise writes both: adapter 1, frontend 0 gives
// dvb:scan.conf?adapter=1&frontend=0#News.
std::string FormatDvbSource(const DvbSpec& spec) {
  std::string s = kDvbPrefix + spec.path;
  if (spec.adapter != 0 || spec.frontend != 0)
    s += "?adapter=" + std::to_string(spec.adapter) + "&frontend=" + std::to_string(spec.frontend);
  return s + "#" + spec.channel;
}

bool FindDvbChannel(const std::string& spec, DvbSpec& parsed, DvbChannel& channel,
                    std::string& error) {
  if (!ParseDvbSpec(spec, parsed, error)) return false;
  std::vector<DvbChannel> channels;
  if (!LoadDvbChannelFile(parsed.path, channels, error)) return false;
  const std::string wanted = Upper(parsed.channel);
  // Names match without regard to case, and the first match decides: if it has a fault, a later
  // channel of the same name is not tried.
  for (DvbChannel& c : channels) {
    if (Upper(c.name) != wanted) continue;
    if (!c.fault.empty()) {
      error = parsed.path + ": channel \"" + c.name + "\" (line " + std::to_string(c.line) +
              "): " + c.fault;
      return false;
    }
    channel = std::move(c);
    return true;
  }
  error = parsed.path + ": no channel \"" + parsed.channel + "\" among its " +
          std::to_string(channels.size()) + " channels";
  return false;
}

}  // namespace dvbcore
