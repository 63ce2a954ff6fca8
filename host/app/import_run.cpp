// dvbcore --import: reads the playlist or channel file, reports what it left
// out, and writes the channel list without replacing a file unasked.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "host/app/channel_list.h"
#include "host/app/import.h"

namespace dvbcore {

namespace {

// Applies to both kinds of input: ReadFile compares a local file's size with it, and RunImport
// hands it to FetchUrl as the limit. Exactly 16777216 bytes still pass.
constexpr size_t kMaxInput = 16 << 20;  // the largest provider lists are a few MB

// Goes to stderr because stdout may carry the channel list itself when no output file is given.
void Report(const std::string& line) {
  std::fprintf(stderr, "dvbcore: import: %s\n", line.c_str());
}

// A playlist to fetch: a URL, but not a local file:// one.
bool IsRemote(const std::string& from) {
  const size_t colon = from.find("://");
  return colon != std::string::npos && colon > 1 && from.rfind("file://", 0) != 0;
}

bool ReadFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  std::error_code ec;
  // The size is asked for before anything is read, so an oversized file is refused without being
  // loaded into memory.
  const auto size = std::filesystem::file_size(path, ec);
  if (!file || ec) {
    error = path + ": cannot read it (" + (ec ? ec.message() : "cannot open") + ")";
    return false;
  }
  if (size > kMaxInput) {
    error = path + ": more than " + std::to_string(kMaxInput) + " bytes, not a channel list";
    return false;
  }
  std::ostringstream all;
  // An empty file inserts nothing and sets the stream's fail bit, but str() still gives an empty
  // text, so the caller sees success with no content.
  all << file.rdbuf();
  text = all.str();
  return true;
}

// Writes a neighbouring ".part" file and renames it over the target, so a failed write leaves an
// existing list as it was. Both names lie in the same folder, which keeps the rename within one
// file system.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string part = path + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << text;
    // Closed by hand before the test: buffered text may reach the disk only here, so a full disk
    // can show up as late as this.
    file.close();
    if (!file) {
      error = part + ": cannot write it";
      std::remove(part.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    error = path + ": cannot replace it (" + ec.message() + ")";
    std::remove(part.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns the exit code of the program: 0 when the list was written, 1 when the input or the
// output failed, 2 when the output file was refused.
int RunImport(const std::string& from, const std::string& out, bool force) {
  std::string text, origin, error;
  const bool url = IsRemote(from);
  if (url) {
    origin = from;
    if (!FetchUrl(from, kMaxInput, text, error)) {
      Report(error);
      return 1;
    }
  } else {
    const std::string path = from.rfind("file://", 0) == 0 ? from.substr(7) : from;
    // Made absolute so that the origin means the same file from any working folder; the check
    // against overwriting the input below uses it too.
    origin = std::filesystem::absolute(path).lexically_normal().generic_string();
    if (!ReadFile(path, text, error)) {
      Report(error);
      return 1;
    }
  }

  Import result;
  if (LooksLikeM3u(text)) {
    result = ImportM3u(text, origin);
  } else if (url) {
    Report(from +
           ": not an M3U playlist (no #EXTM3U or #EXTINF line); a dvbv5 channel file "
           "is imported from a local file, since its dvb: sources name that file");
    return 1;
  } else if (!ImportDvbv5(text, origin, result, error)) {
    Report(from + ": neither an M3U playlist nor a dvbv5 channel file (" + error + ")");
    return 1;
  }
  // Reported before the check for an empty result, so that a user left with no channel still
  // learns why each entry was dropped.
  for (const std::string& s : result.skipped) Report("skipped " + s);
  for (const std::string& r : result.renamed) Report("renamed " + r);
  if (result.channels.empty()) {
    Report(from + ": no channel to import");
    return 1;
  }

  const std::string ini = FormatChannelsIni(result, origin);
  std::vector<Channel> check;
  if (!ParseChannelList(ini, check, error)) {
    Report("the channel list made is not readable (" + error + "); nothing written");
    return 1;
  }
  const size_t groups = FavouriteGroups(result).size();

  std::string to = "standard output";
  if (out.empty()) {
    std::fwrite(ini.data(), 1, ini.size(), stdout);
    std::fflush(stdout);
  } else {
    std::error_code ec;
    const bool exists = std::filesystem::exists(out, ec);
    // Compares the files, not the spelling of their paths, so a link to the input is caught as
    // well. It comes before the test of force: even --force does not replace the file being
    // imported.
    if (exists && !url && std::filesystem::equivalent(out, origin, ec)) {
      Report(out + " is the file being imported; write the channel list elsewhere");
      return 2;
    }
    if (exists && !force) {
      Report(out + " exists; nothing written (add --force to replace it)");
      return 2;
    }
    if (exists) Report("replacing " + out + " (--force)");
    if (!WriteAtomically(out, ini, error)) {
      Report(error);
      return 1;
    }
    to = out;
  }
  Report(std::to_string(result.channels.size()) + " channel(s), " + std::to_string(groups) +
         " favourite group(s), " + std::to_string(result.skipped.size()) + " skipped, from " +
         origin + " to " + to);
  return 0;
}

}  // namespace dvbcore
