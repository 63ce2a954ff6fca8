#include "platform/profile.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decimal.h"

namespace platform {
namespace {

// Writers in this process take turns; the rename keeps readers safe.
std::mutex WriteLock;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Why the last write of this thread failed.
thread_local std::string WriteError;

bool Fail(const std::string& why) {
  WriteError = why;
  return false;
}
bool FailErrno() {
  return Fail(std::strerror(errno));
}

// Opens a profile for reading only if it is a regular file of bounded size;
// a pipe must not block the open, hence O_NONBLOCK. -1 with the state.
int OpenProfile(const char* path, ProfileFile& state, struct stat& st) {
  state = ProfileFile::Missing;
  if (!path || !*path) return -1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    state = ProfileFile::NotRegular;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
    state = ProfileFile::TooLarge;
  } else {
    state = ProfileFile::Usable;
    return fd;
  }
  close(fd);
  return -1;
}

// The whole of a usable profile, read to its end, never more than the
// largest size (a file that grows meanwhile is cut there).
ProfileFile ReadProfileFile(const char* path, std::string& out, struct stat& st) {
  out.clear();
  ProfileFile state;
  const int fd = OpenProfile(path, state, st);
  if (fd < 0) return state;
  char chunk[65536];
  while (out.size() < kMaxProfileBytes) {
    const ssize_t n =
        read(fd, chunk, std::min<size_t>(sizeof chunk, kMaxProfileBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return state;
}

// Lines with their endings kept, so that untouched lines are written back
// byte for byte.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    else
      ++end;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// "[name]" lines; a missing "]" takes the rest of the line as the name.
bool SectionName(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  line.remove_prefix(1);
  size_t close = line.find(']');
  name = Trim(close == std::string_view::npos ? line : line.substr(0, close));
  return true;
}

// "key=value" lines; comment lines (";") and lines without "=" hold no key.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  line = Trim(line);
  if (line.empty() || line.front() == ';') return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

// The keys of the first matching section, in file order, with one pair of
// matching quotes around a value taken off.
std::vector<std::pair<std::string, std::string>> SectionKeys(const std::string& text,
                                                             const char* section) {
  std::vector<std::pair<std::string, std::string>> keys;
  bool inSection = false;
  bool seenSection = false;
  for (const std::string& line : SplitLines(text)) {
    std::string_view name, k, v;
    if (SectionName(line, name)) {
      if (seenSection && inSection) break;
      inSection = SameNoCase(name, section);
      seenSection = seenSection || inSection;
      continue;
    }
    if (inSection && KeyValue(line, k, v)) {
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      keys.emplace_back(std::string(k), std::string(v));
    }
  }
  return keys;
}

// The last section read, kept while its file stays the same (device, inode,
// size and modification time): a key read at every stream start costs a
// stat, not a read of the whole file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

constexpr time_t kSettledSeconds = 2;

std::mutex CacheLock;
struct {
  bool valid = false;
  std::string path, section;
  FileStamp stamp;
  std::vector<std::pair<std::string, std::string>> keys;
} Cache;

// This thread's snapshot: one read of a file, its sections parsed as asked.
struct Snapshot {
  std::string path;
  bool usable = false;
  std::string text;
  std::string section;
  bool parsed = false;
  std::vector<std::pair<std::string, std::string>> keys;
};
thread_local Snapshot* ActiveSnapshot = nullptr;

bool FindInKeys(const std::vector<std::pair<std::string, std::string>>& keys, const char* key,
                std::string& out) {
  for (const auto& [k, v] : keys) {
    if (SameNoCase(k, key)) {
      out = v;
      return true;
    }
  }
  return false;
}

// The value of the first matching key of the first matching section.
bool FindCached(const char* path, const char* section, const char* key, std::string& out) {
  if (!path || !*path) return false;
  if (Snapshot* snapshot = ActiveSnapshot; snapshot != nullptr && snapshot->path == path) {
    if (!snapshot->usable) return false;
    if (!snapshot->parsed || !SameNoCase(snapshot->section, section)) {
      snapshot->keys = SectionKeys(snapshot->text, section);
      snapshot->section = section;
      snapshot->parsed = true;
    }
    return FindInKeys(snapshot->keys, key, out);
  }
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  std::lock_guard<std::mutex> guard(CacheLock);
  if (!Cache.valid || !(Cache.stamp == StampOf(st)) || Cache.path != path ||
      !SameNoCase(Cache.section, section)) {
    Cache.valid = false;
    struct stat opened {};
    std::string text;
    if (ReadProfileFile(path, text, opened) != ProfileFile::Usable) return false;
    Cache.keys = SectionKeys(text, section);
    Cache.path = path;
    Cache.section = section;
    Cache.stamp = StampOf(opened);
    // File times are coarse: a file changed in the last seconds may change
    // again without a new time, so it is not kept until it has settled.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Cache.valid = now.tv_sec - opened.st_mtim.tv_sec > kSettledSeconds;
  }
  return FindInKeys(Cache.keys, key, out);
}

// Temporary files of a save lie beside the file they replace, hidden and
// named after it and the plug-in, a name no user gives a file, so that a
// save that was cut short can be told and removed.
constexpr char kTempMark[] = ".nimbusrelayer-save-";
constexpr time_t kLeftoverSeconds = 60;

std::string TempPrefix(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, name) + "." + target.substr(name) + kTempMark;
}

bool ReplaceFile(const std::string& target, const std::string& text) {
  std::string pattern = TempPrefix(target) + "XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  // A read-only file stays as it is, as the rename would otherwise replace
  // it whatever its mode says (and whoever we are).
  if (exists && (st.st_mode & 0222) == 0) return Fail(std::strerror(EACCES));
  if (exists && access(target.c_str(), W_OK) != 0) return FailErrno();
  mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  int fd = mkstemp(temp.data());
  if (fd < 0) return FailErrno();
  (void)fchmod(fd, mode);  // a mode we cannot keep is no reason to fail
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = FailErrno();
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = FailErrno();
  if (close(fd) != 0 && ok) ok = FailErrno();
  if (ok && rename(temp.data(), target.c_str()) != 0) ok = FailErrno();
  if (!ok) unlink(temp.data());
  return ok;
}

// Sets each key in the lines of a file, keeping every other line byte for
// byte: a key of the section is replaced where it stands, a new one added
// after the section's last line that is not blank, in the order given. The
// lines are parsed once, however many keys are set.
void SetKeys(std::vector<std::string>& lines, const std::string& eol, const char* section,
             const ProfileEntry* entries, size_t count) {
  auto endLine = [&](std::string& line) {
    if (line.empty() || line.back() != '\n') line += eol;
  };
  // A line break in a value would start a new line of the file.
  auto entryLine = [](const ProfileEntry& e) {
    std::string_view value = e.value ? e.value : "";
    value = value.substr(0, value.find_first_of("\r\n"));
    return std::string(e.key) + "=" + std::string(value);
  };
  // New lines in the order given; a key given twice is written once, with
  // its last value.
  std::vector<std::string> added;
  std::vector<std::string> names;
  auto add = [&](const ProfileEntry& e) {
    size_t n = 0;
    while (n < names.size() && !SameNoCase(names[n], e.key)) ++n;
    if (n == names.size()) {
      names.push_back(e.key);
      added.push_back(entryLine(e) + eol);
    } else {
      added[n] = entryLine(e) + eol;
    }
  };

  size_t sectionAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionName(lines[i], name) && SameNoCase(name, section)) {
      sectionAt = i;
      break;
    }
  }
  if (sectionAt == lines.size()) {
    if (!lines.empty()) endLine(lines.back());
    lines.push_back("[" + std::string(section) + "]" + eol);
    for (size_t e = 0; e < count; ++e)
      if (entries[e].key) add(entries[e]);
    lines.insert(lines.end(), added.begin(), added.end());
    return;
  }

  // The section's keys, each line parsed once.
  struct Known {
    size_t line;
    std::string key;
  };
  std::vector<Known> known;
  size_t insertAt = sectionAt + 1;
  for (size_t i = sectionAt + 1; i < lines.size(); ++i) {
    std::string_view name, k, v;
    if (SectionName(lines[i], name)) break;
    if (KeyValue(lines[i], k, v)) known.push_back({i, std::string(k)});
    if (!Trim(lines[i]).empty()) insertAt = i + 1;
  }
  for (size_t e = 0; e < count; ++e) {
    if (!entries[e].key) continue;
    const Known* at = nullptr;
    for (const Known& kn : known)
      if (SameNoCase(kn.key, entries[e].key)) {
        at = &kn;
        break;
      }
    if (at != nullptr) {
      std::string& line = lines[at->line];
      const std::string ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
      line = entryLine(entries[e]) + ending;
    } else {
      add(entries[e]);
    }
  }
  if (added.empty()) return;
  endLine(lines[insertAt - 1]);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(), added.end());
}

// The file a path names, through any links, so that a save replaces the
// link's target and the link survives.
std::string Target(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

}  // namespace

int32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path) {
  std::string value;
  if (!section || !key || !FindCached(path, section, key, value)) return defaultValue;
  return ProfileDecimal(value);
}

size_t ReadProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                         size_t room, const char* path) {
  if (!out || room == 0) return 0;
  std::string value;
  if (!section || !key || !FindCached(path, section, key, value))
    value = defaultValue ? defaultValue : "";
  size_t n = value.size() < room - 1 ? value.size() : room - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return n;
}

bool WriteProfileSection(const char* section, const ProfileEntry* entries, size_t count,
                         const char* path) {
  if (!section || !path || !*path) return Fail(std::strerror(EINVAL));
  std::lock_guard<std::mutex> guard(WriteLock);
  const std::string target = Target(path);
  std::string text;
  struct stat st {};
  switch (ReadProfileFile(target.c_str(), text, st)) {
    case ProfileFile::NotRegular:
      return Fail("not a regular file");
    case ProfileFile::TooLarge:
      return Fail(std::strerror(EFBIG));
    case ProfileFile::Missing:
    case ProfileFile::Usable:
      break;
  }
  std::vector<std::string> lines = SplitLines(text);
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  SetKeys(lines, eol, section, entries, count);
  std::string out;
  for (const std::string& line : lines) out += line;
  return ReplaceFile(target, out);
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
  if (!key) return false;
  const ProfileEntry entry{key, value};
  return WriteProfileSection(section, &entry, 1, path);
}

ProfileSnapshot::ProfileSnapshot(const char* path) {
  if (ActiveSnapshot != nullptr || !path || !*path) {
    state_ = CheckProfileFile(path);
    return;
  }
  auto* snapshot = new Snapshot;
  snapshot->path = path;
  struct stat st {};
  state_ = ReadProfileFile(path, snapshot->text, st);
  snapshot->usable = state_ == ProfileFile::Usable;
  ActiveSnapshot = snapshot;
  owner_ = true;
}

ProfileSnapshot::~ProfileSnapshot() {
  if (!owner_) return;
  delete ActiveSnapshot;
  ActiveSnapshot = nullptr;
}

std::string LastProfileWriteError() {
  return WriteError;
}

ProfileFile CheckProfileFile(const char* path) {
  ProfileFile state;
  struct stat st {};
  const int fd = OpenProfile(path, state, st);
  if (fd >= 0) close(fd);
  return state;
}

void RemoveLeftoverSaves(const char* path) {
  if (!path || !*path) return;
  const std::string pattern = TempPrefix(Target(path)) + "??????";
  const time_t now = time(nullptr);
  glob_t found{};
  // The pattern's own leading dot matches the hidden names.
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat st {};
      if (lstat(found.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode) &&
          now - st.st_mtime > kLeftoverSeconds)
        unlink(found.gl_pathv[i]);
    }
  }
  globfree(&found);
}

}  // namespace platform
