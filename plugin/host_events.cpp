// The host's messages: close request, channel change begin and end, and the
// reading and cleaning of the channel table.
#include <cstring>
#include <mutex>

#include "platform/dialog.h"
#include "plugin/state.h"
#include "plugin/testing.h"
#include "stream/codec.h"
#include "stream/ingest.h"
#include "stream/output_clock.h"
#include "stream/psi.h"
#include "ui/settings_dialog.h"

namespace nimbus {
namespace {

constexpr size_t kNameChars = 64;
// Audio words that fit in one entry, from offset 168 to its end.
constexpr size_t kAudioWordsPerEntry = (kChannelEntrySize - kEntryAudioWordsOffset) / 4;

// Guards the ChannelTable: one refresh at a time (host events and the web's
// channel switch both refresh), so that one fill is never cleaned half by
// another, and no reader sees a table half filled. Recursive in case a host
// delivers a message from inside the fill.
std::recursive_mutex RefreshLock;

uint16_t Get16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
void Put16(uint8_t* at, uint16_t v) {
  std::memcpy(at, &v, 2);
}
uint32_t Get32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

uint8_t* Entry(size_t index) {
  return HostParamBlock + kChannelEntriesOffset + index * kChannelEntrySize;
}

// Drops control bytes, writes blanks as "_", closes up the gaps; the name
// ends at offset 64 at the latest.
void CleanName(uint8_t* name) {
  size_t kept = 0;
  for (size_t i = 0; i < kNameChars && name[i] != 0; ++i) {
    uint8_t c = name[i];
    if (c < 32) continue;
    name[kept++] = c == ' ' ? '_' : c;
  }
  name[kept] = 0;
}

void ChannelChangeBegin() {
  RtpMarker.Store(1);
  CurrentNext.Store(0);
  // The packs of the new service may come before the change's end.
  NewTimeBase();
  ForgetCodecs();
}

// Reads the current entry under the table's lock, so that a refresh on a
// connection thread cannot rewrite it meanwhile.
void ReadCurrentService() {
  std::lock_guard<std::recursive_mutex> guard(RefreshLock);
  RefreshChannelTable();
  const size_t index = CurrentChannelIndex();
  // An index outside the table names no entry: the service then counts as
  // carrying nothing, and nothing outside the table is read.
  if (index < ChannelCount()) {
    uint8_t* entry = Entry(index);
    unsigned kind = (Get16(entry + kEntryVideoOffset) != 0 ? 1u : 0u) |
                    (Get16(entry + kEntryAudioOffset) != 0 ? 2u : 0u);
    uint16_t track = Get16(entry + kEntryAudioTrackOffset);
    if (track == 0xFFFF) {
      track = 0;
      Put16(entry + kEntryAudioTrackOffset, 0);
    }
    size_t word = track & 0xFF;
    // A track past the entry's room falls back to the first audio word.
    if (word >= kAudioWordsPerEntry) word = 0;
    uint32_t coding = Get32(entry + kEntryAudioWordsOffset + 4 * word) & 0xF;
    const StreamType type = coding == 0   ? StreamType::kMpeg1Audio
                            : coding == 1 ? StreamType::kMpeg2Audio
                                          : StreamType::kPrivatePes;
    AudioStreamType.Store(static_cast<uint8_t>(type));
    AudioIsAc3.Store(coding == 2 ? 1 : 0);
    switch (kind) {
      case 1:
        ServiceKind.Store(Service::kVideoOnly);
        PcrPid.Store(Settings.VIDEO_PID.Load());
        break;
      case 2:
        ServiceKind.Store(Service::kAudioOnly);
        PcrPid.Store(Settings.AUDIO_PID.Load());
        break;
      case 3:
        ServiceKind.Store(Service::kAudioVideo);
        PcrPid.Store(Settings.VIDEO_PID.Load());
        break;
      default:
        ServiceKind.Store(Service::kNone);
        break;
    }
  } else {
    ServiceKind.Store(Service::kNone);
  }
}

void ChannelChangeEnd() {
  // The begin marked a new time base for the first pack after it; a second
  // mark would start one more a pack later.
  const bool begun = CurrentNext.Load() == 0;
  ReadCurrentService();
  if (!begun) NewTimeBase();
  RestartOutputClocks();
  SendPacksOfTheChange();
  ResetSettingsMeter();
}

}  // namespace

uint16_t ChannelCount() {
  std::lock_guard<std::recursive_mutex> guard(RefreshLock);
  uint16_t count = Get16(HostParamBlock + kChannelCountOffset);
  // The table has room for 128 entries; a larger count is read as 128.
  return count > kMaxChannels ? static_cast<uint16_t>(kMaxChannels) : count;
}

uint16_t CurrentChannelIndex() {
  std::lock_guard<std::recursive_mutex> guard(RefreshLock);
  return Get16(HostParamBlock + kCurrentIndexOffset);
}

const char* ChannelName(size_t index) {
  // A copy of this thread's own, taken under the lock: the table may be
  // refreshed on another thread while the caller uses the name.
  thread_local char copy[kNameChars + 1];
  std::lock_guard<std::recursive_mutex> guard(RefreshLock);
  copy[0] = 0;
  if (index < ChannelCount()) {
    const char* name = reinterpret_cast<const char*>(Entry(index));
    const size_t length = strnlen(name, kNameChars);
    std::memcpy(copy, name, length);
    copy[length] = 0;
  }
  return copy;
}

void RefreshChannelTable() {
  std::lock_guard<std::recursive_mutex> guard(RefreshLock);
  DVBParams(HostParamBlock, kReadChannelTableCode);
  if (CurrentChannelIndex() == 0xFFFF) Put16(HostParamBlock + kCurrentIndexOffset, 0);
  const size_t count = ChannelCount();
  for (size_t i = 0; i < count; ++i) CleanName(Entry(i));
}

void RestartOutputClocks() {
  // A filter start (under ConsumerLock) and the end of a channel change (on
  // the host's thread) may restart at once, and each must advance it.
  RtpMarker.Store(0);
  // 8 bits that wrap: 256 is a multiple of 32, so the 5 bits that PAT and
  // PMT carry go from 31 to 0 in step. The new version tells receivers the
  // tables changed; the program keeps its number (see ProgramNumber).
  PsiVersion.Add(1);
  CurrentNext.Store(1);
  LastMeterScr.Store(0);
  LastAudioScr.Store(0);
  LastVideoScr.Store(0);
  LastPsiScr.Store(0);
}

uintptr_t DVBCALL HostEventCallback(uintptr_t, uintptr_t message, uintptr_t) {
  try {
    switch (static_cast<uint32_t>(message)) {
      case kCloseRequest:
        // Sent on the host's UI thread, which serves the windows.
        platform::ClaimUiThread();
        if (SettingsDialog.Load() != nullptr) PluginHooks.CloseSettingsDialog();
        SettingsDialog.Store(nullptr);
        break;
      case kChannelChangeBegin:
        ChannelChangeBegin();
        break;
      case kChannelChangeEnd:
        ChannelChangeEnd();
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace nimbus
