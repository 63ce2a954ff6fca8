// The four exports of the favourites sub-plug-in. The catalogue is read from
// the channels.ini beside the host's core library, and read again when that
// file changes; calls from several threads share one immutable snapshot.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "channels/sub_plugin.h"
#include "subplugins/favorites/catalogue.h"

extern "C" uint32_t DVBGetCoreVer(uint32_t zero);

namespace favorites {
namespace {

using nimbus::ChannelListEntry;
using nimbus::ChannelListRecord;

constexpr size_t kPageSize = 80;
constexpr size_t kTuningDataSize = 72;
constexpr off_t kMaxFileSize = 16 << 20;

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::mutex LoadLock;
std::shared_ptr<const Catalogue> Current;  // guarded by LoadLock
FileStamp CurrentStamp;                    // guarded by LoadLock

// Folder of the library that provides DVBGetCoreVer, ending in '/'.
std::string CoreFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&DVBGetCoreVer), &info) || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool ReadFile(const std::string& path, std::string& text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  text.clear();
  char buf[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (text.size() + n > static_cast<size_t>(kMaxFileSize)) {
      ok = false;
      break;
    }
    text.append(buf, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// The catalogue for the file as it is now: the last one read while the file
// is unchanged (or has gone, or cannot be read), a fresh one otherwise.
std::shared_ptr<const Catalogue> Snapshot() {
  static const std::string folder = CoreFolder();
  static const std::string path = folder + "channels.ini";
  std::lock_guard<std::mutex> guard(LoadLock);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size <= kMaxFileSize) {
    FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    if (!Current || !(stamp == CurrentStamp)) {
      std::string text;
      if (ReadFile(path, text)) {
        Current = std::make_shared<const Catalogue>(ParseCatalogue(text, folder));
        CurrentStamp = stamp;
      }
    }
  }
  return Current;
}

// Whether each source file exists, looked up once per distinct source within
// one call (many channels share a few sources).
class SourceCheck {
 public:
  bool Present(const std::string& source) {
    if (source.empty()) return false;
    if (source.rfind("exec:", 0) == 0) return true;
    auto it = known_.find(source);
    if (it != known_.end()) return it->second;
    struct stat st {};
    bool present = ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    known_.emplace(source, present);
    return present;
  }

 private:
  std::unordered_map<std::string_view, bool> known_;
};

// Bit 0: video; bit 1: neither video nor audio, so the list shows no V/R
// letter; bit 2: scrambled, or a source that cannot be played.
uint8_t Flags(const Channel& ch, SourceCheck& sources) {
  uint8_t flags = 0;
  if (ch.video) flags |= 1;
  if (!ch.video && !ch.audio) flags |= 2;
  if (ch.scrambled || !sources.Present(ch.source)) flags |= 4;
  return flags;
}

void FillEntry(ChannelListEntry& e, uint32_t id, uint8_t flags, const std::string& name) {
  std::memset(&e, 0, sizeof e);
  e.id = id;
  e.flags = flags;
  size_t n = std::min(name.size(), sizeof e.name - 1);
  std::memcpy(e.name, name.data(), n);
}

}  // namespace
}  // namespace favorites

using namespace favorites;

extern "C" {

__attribute__((visibility("default"))) int32_t IsConnected() {
  std::shared_ptr<const Catalogue> cat = Snapshot();
  return cat && !cat->channels.empty() ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t GetFavList(ChannelListRecord* record, uint32_t) {
  if (!record) return 0;
  std::shared_ptr<const Catalogue> cat = Snapshot();
  if (!cat) return 0;
  int32_t count = 0;
  for (const Group& g : cat->groups) {
    if (static_cast<size_t>(count) == kPageSize) break;
    FillEntry(record->entries[count++], g.id, 0, g.name);
  }
  record->count = count;
  return 1;
}

__attribute__((visibility("default"))) int32_t GetChList(uint32_t groupId,
                                                         ChannelListRecord* record,
                                                         uint32_t page) {
  if (!record || groupId == 0) return 0;
  std::shared_ptr<const Catalogue> cat = Snapshot();
  if (!cat) return 0;
  for (const Group& g : cat->groups) {
    if (g.id != groupId) continue;
    // An empty group still has its one (empty) page.
    size_t pages = g.channels.empty() ? 1 : (g.channels.size() + kPageSize - 1) / kPageSize;
    if (page >= pages) return 0;
    size_t first = static_cast<size_t>(page) * kPageSize;
    size_t last = std::min(first + kPageSize, g.channels.size());
    int32_t count = 0;
    SourceCheck sources;
    for (size_t i = first; i < last; ++i) {
      const Channel& ch = cat->channels[g.channels[i]];
      FillEntry(record->entries[count++], ch.id, Flags(ch, sources), ch.name);
    }
    record->count = count;
    return static_cast<int32_t>(pages);
  }
  return 0;
}

__attribute__((visibility("default"))) int32_t FillTpInfo(uint32_t channelId,
                                                          void* hostParamBlock) {
  if (!hostParamBlock || channelId == 0) return 0;
  std::shared_ptr<const Catalogue> cat = Snapshot();
  if (!cat || !cat->byId.count(channelId)) return 0;
  uint8_t tuning[kTuningDataSize] = {'N', 'R', 'T', 'P'};
  for (int i = 0; i < 4; ++i) tuning[4 + i] = static_cast<uint8_t>(channelId >> (8 * i));
  std::memcpy(hostParamBlock, tuning, sizeof tuning);
  return 1;
}

}  // extern "C"
