// The four exports of the favourites sub-plug-in. The catalogue is read from
// the channels.ini beside the host's core library, and read again when that
// file changes; calls from several threads share one immutable snapshot.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "channels/sub_plugin.h"
#include "platform/call.h"
#include "platform/file_stamp.h"
#include "platform/module.h"
#include "subplugins/favorites/catalogue.h"

extern "C" uint32_t DVBCALL DVBGetCoreVer(uint32_t zero);

namespace favorites {
namespace {

using nimbus::ChannelListEntry;
using nimbus::ChannelListRecord;

constexpr size_t kPageSize = 80;
constexpr size_t kTuningDataSize = 72;
constexpr int64_t kMaxFileSize = 16 << 20;

std::mutex LoadLock;
std::shared_ptr<const Catalogue> Current;  // guarded by LoadLock
platform::FileStamp CurrentStamp;          // guarded by LoadLock

// Folder of the host's core library, which provides DVBGetCoreVer, ending in
// its separator.
std::string CoreFolder() {
  std::string folder = platform::FolderOf(
      platform::ProviderPath("DVBCore.dll", reinterpret_cast<const void*>(&DVBGetCoreVer)));
  return folder.empty() ? "." PLATFORM_PATH_SEPARATOR : folder;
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
  platform::FileStamp stamp;
  if (platform::StampFile(path, stamp) && stamp.size <= kMaxFileSize) {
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
    platform::FileStamp stamp;
    bool present = platform::StampFile(source, stamp) && stamp.regular;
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

PLATFORM_EXPORT int32_t IsConnected() {
  std::shared_ptr<const Catalogue> cat = Snapshot();
  return cat && !cat->channels.empty() ? 1 : 0;
}

PLATFORM_EXPORT int32_t GetFavList(ChannelListRecord* record, uint32_t) {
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

PLATFORM_EXPORT int32_t GetChList(uint32_t groupId, ChannelListRecord* record, uint32_t page) {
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

PLATFORM_EXPORT int32_t FillTpInfo(uint32_t channelId, void* hostParamBlock) {
  if (!hostParamBlock || channelId == 0) return 0;
  std::shared_ptr<const Catalogue> cat = Snapshot();
  if (!cat || !cat->byId.count(channelId)) return 0;
  uint8_t tuning[kTuningDataSize] = {'N', 'R', 'T', 'P'};
  for (int i = 0; i < 4; ++i) tuning[4 + i] = static_cast<uint8_t>(channelId >> (8 * i));
  std::memcpy(hostParamBlock, tuning, sizeof tuning);
  return 1;
}

}  // extern "C"
