#include "platform/profile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Writers in this process take turns; the rename keeps readers safe.
std::mutex WriteLock;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ReadFile(const char* path, std::string& out) {
  out.clear();
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  std::fclose(f);
  return true;
}

// Lines with their endings kept, so that untouched lines are written back
// byte for byte.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    else ++end;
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

// The value of the first matching key of the first matching section.
bool FindValue(const std::string& text, const char* section, const char* key, std::string& out) {
  bool inSection = false;
  bool seenSection = false;
  for (const std::string& line : SplitLines(text)) {
    std::string_view name, k, v;
    if (SectionName(line, name)) {
      if (seenSection && inSection) return false;
      inSection = SameNoCase(name, section);
      seenSection = seenSection || inSection;
      continue;
    }
    if (inSection && KeyValue(line, k, v) && SameNoCase(k, key)) {
      // One pair of matching quotes around the value is not part of it.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      out.assign(v);
      return true;
    }
  }
  return false;
}

bool ReplaceFile(const std::string& target, const std::string& text) {
  std::string pattern = target + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  struct stat st{};
  const bool exists = stat(target.c_str(), &st) == 0;
  // A read-only file stays as it is, as the rename would otherwise replace
  // it whatever its mode says (and whoever we are).
  if (exists && ((st.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0)) return false;
  mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  (void)fchmod(fd, mode);  // a mode we cannot keep is no reason to fail
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.data(), target.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.data());
  return ok;
}

}  // namespace

int32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path) {
  std::string text, value;
  if (!section || !key || !ReadFile(path, text) || !FindValue(text, section, key, value))
    return defaultValue;
  return ParseDecimalInt(value.c_str());
}

size_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                         char* out, size_t room, const char* path) {
  if (!out || room == 0) return 0;
  std::string text, value;
  if (!section || !key || !ReadFile(path, text) || !FindValue(text, section, key, value))
    value = defaultValue ? defaultValue : "";
  size_t n = value.size() < room - 1 ? value.size() : room - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return n;
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* path) {
  if (!section || !key || !path || !*path) return false;
  // A line break in a value would start a new line of the file.
  std::string_view val = value ? value : "";
  val = val.substr(0, val.find_first_of("\r\n"));

  std::lock_guard<std::mutex> guard(WriteLock);
  // Write through a link to the file it names, so the link survives.
  char resolved[PATH_MAX];
  std::string target = realpath(path, resolved) ? resolved : path;

  std::string text;
  ReadFile(target.c_str(), text);
  std::vector<std::string> lines = SplitLines(text);
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string entry = std::string(key) + "=" + std::string(val);

  auto endLine = [&](std::string& line) {
    if (line.empty() || line.back() != '\n') line += eol;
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
    lines.push_back(entry + eol);
  } else {
    size_t insertAt = sectionAt + 1;
    bool replaced = false;
    for (size_t i = sectionAt + 1; i < lines.size(); ++i) {
      std::string_view name, k, v;
      if (SectionName(lines[i], name)) break;
      if (KeyValue(lines[i], k, v) && SameNoCase(k, key)) {
        std::string ending = lines[i].size() >= 2 && lines[i].ends_with("\r\n") ? "\r\n"
                             : lines[i].ends_with("\n")                        ? "\n"
                                                                               : "";
        lines[i] = entry + ending;
        replaced = true;
        break;
      }
      if (!Trim(lines[i]).empty()) insertAt = i + 1;
    }
    if (!replaced) {
      endLine(lines[insertAt - 1]);
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry + eol);
    }
  }

  std::string out;
  for (const std::string& line : lines) out += line;
  return ReplaceFile(target, out);
}

}  // namespace platform
