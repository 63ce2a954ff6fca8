/*
 * Plays the host for tests, in memory: the exported C functions log each call and answer from
 * state that the setters prepare, and the two Deliver functions call the filters the code under
 * test has registered. One mutex guards all of that state, and queries return copies. Reset puts
 * back the defaults between tests, except for the handle counter.
 */
#include "fakes/fake_host.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace fakehost {
namespace {

// Not recursive, and Record takes it itself, so each export calls Record before taking its own
// guard; the other order would deadlock.
std::mutex lock;
std::vector<Call> calls;
std::vector<Filter> filters;
std::vector<Channel> channels;
uint16_t currentIndex = 0;
uint32_t coreVersion = 0x05000000;
uint32_t signalPresent = 0;
uint16_t signalLevel = 0;
// Starts at 1, so that 0 is not handed out, and runs on across Reset, so that a handle kept from
// before cannot match a newer filter.
uintptr_t nextHandle = 1;
int32_t reportedCount = -1;

void Record(const char* name, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  std::lock_guard<std::mutex> guard(lock);
  // The time is read under the lock, so log order and time order agree.
  calls.push_back({name, a, b, c, platform::MonotonicMicroseconds()});
}

void Put16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> guard(lock);
  calls.clear();
  filters.clear();
  channels.clear();
  currentIndex = 0;
  coreVersion = 0x05000000;
  signalPresent = 0;
  signalLevel = 0;
  reportedCount = -1;
}

void Note(const std::string& name) {
  Record(name.c_str());
}

// Changes only the count field: with 2 channels and a count of 500, the block says 500 but holds
// two filled entries. A negative value brings back the real count.
void SetReportedCount(int32_t count) {
  std::lock_guard<std::mutex> guard(lock);
  reportedCount = count;
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> guard(lock);
  return calls;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& c : Calls()) names.push_back(c.name);
  return names;
}

void SetCoreVersion(uint32_t version) {
  std::lock_guard<std::mutex> guard(lock);
  coreVersion = version;
}

void SetChannels(const std::vector<Channel>& list, uint16_t index) {
  std::lock_guard<std::mutex> guard(lock);
  channels = list;
  currentIndex = index;
}

void SetSignal(uint32_t present, uint16_t level) {
  std::lock_guard<std::mutex> guard(lock);
  signalPresent = present;
  signalLevel = level;
}

std::vector<Filter> Filters() {
  std::lock_guard<std::mutex> guard(lock);
  return filters;
}

// Walks a copy with the lock released, so a callback may add or delete filters or call the other
// exports. A filter deleted during the delivery is still called if its turn comes later.
void DeliverPack(const uint8_t* pack, size_t length) {
  for (const Filter& f : Filters())
    if (f.type == nimbus::kDataFilterType) f.callback(reinterpret_cast<uintptr_t>(pack), length, 0);
}

// The code travels in the argument that carries the length for a pack; the data argument is 0.
void DeliverMessage(uint32_t code) {
  for (const Filter& f : Filters())
    if (f.type == nimbus::kMessageFilterType) f.callback(0, code, 0);
}

}  // namespace fakehost

using namespace fakehost;

extern "C" {

uint32_t DVBCALL DVBGetCoreVer(uint32_t zero) {
  Record("DVBGetCoreVer", zero);
  std::lock_guard<std::mutex> guard(lock);
  return coreVersion;
}

uintptr_t DVBCALL DVBAddFilter(uint32_t type, DVBFilterCallback callback, uint32_t one, uint32_t,
                               uint32_t, uint32_t) {
  Record("DVBAddFilter", type, reinterpret_cast<uintptr_t>(callback), one);
  std::lock_guard<std::mutex> guard(lock);
  uintptr_t handle = nextHandle++;
  filters.push_back({handle, type, callback});
  return handle;
}

void DVBCALL DVBDelFilter(uintptr_t handle) {
  Record("DVBDelFilter", handle);
  std::lock_guard<std::mutex> guard(lock);
  filters.erase(std::remove_if(filters.begin(), filters.end(),
                               [&](const Filter& f) { return f.handle == handle; }),
                filters.end());
}

void DVBCALL DVBParams(void* block, uint32_t code) {
  Record("DVBParams", reinterpret_cast<uintptr_t>(block), code);
  if (code != nimbus::kReadChannelTableCode) return;
  std::lock_guard<std::mutex> guard(lock);
  auto* b = static_cast<uint8_t*>(block);
  // Bytes before the count stay as the caller left them; the rest is zeroed, so unused entries and
  // short names end in zeros.
  std::memset(b + nimbus::kChannelCountOffset, 0,
              nimbus::kHostParamBlockSize - nimbus::kChannelCountOffset);
  size_t count = std::min(channels.size(), nimbus::kMaxChannels);
  Put16(b + nimbus::kChannelCountOffset,
        static_cast<uint16_t>(reportedCount >= 0 ? reportedCount : static_cast<int32_t>(count)));
  Put16(b + nimbus::kCurrentIndexOffset, currentIndex);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* e = b + nimbus::kChannelEntriesOffset + i * nimbus::kChannelEntrySize;
    const Channel& ch = channels[i];
    // A name that fills the field gets no terminator.
    std::memcpy(e, ch.name.data(), std::min<size_t>(ch.name.size(), nimbus::kEntryNameSize));
    Put16(e + nimbus::kEntryVideoOffset, ch.video);
    Put16(e + nimbus::kEntryAudioOffset, ch.audio);
    Put16(e + nimbus::kEntryAudioTrackOffset, ch.track);
    for (size_t t = 0; t < ch.audioWords.size() && t < 92; ++t)
      Put32(e + nimbus::kEntryAudioWordsOffset + 4 * t, ch.audioWords[t]);
  }
}

void DVBCALL DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId) {
  Record("DVBSendFltMsg", zero, message, channelId);
}

void DVBCALL DVBGetTunerInfo(void* record) {
  Record("DVBGetTunerInfo", reinterpret_cast<uintptr_t>(record));
  std::lock_guard<std::mutex> guard(lock);
  auto* r = static_cast<uint8_t*>(record);
  std::memset(r, 0, nimbus::kTunerRecordSize);
  Put32(r + 4, signalPresent);
  Put16(r + 24, signalLevel);
}

}  // extern "C"
