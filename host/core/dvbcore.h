// The host's services: the six functions that plug-ins call (C linkage,
// default visibility), and the host program's own interface to its core
// (namespace dvbcore): channel list, tuner, filters, messages, statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/call.h"

#define DVBCORE_EXPORT PLATFORM_DLL_EXPORT

extern "C" {
// Every filter callback gets three words. Data filter: pack pointer, pack
// length, 0. Message filter: 0, message code, message value.
typedef uintptr_t(DVBCALL* DVBFilterCallback)(uintptr_t first, uintptr_t second, uintptr_t third);

DVBCORE_EXPORT uint32_t DVBCALL DVBGetCoreVer(uint32_t zero);
DVBCORE_EXPORT uintptr_t DVBCALL DVBAddFilter(uint32_t filterType, DVBFilterCallback callback,
                                              uint32_t one, uint32_t zero1, uint32_t zero2,
                                              uint32_t zero3);
DVBCORE_EXPORT void DVBCALL DVBDelFilter(uintptr_t handle);
DVBCORE_EXPORT void DVBCALL DVBParams(void* block, uint32_t code);
DVBCORE_EXPORT void DVBCALL DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId);
DVBCORE_EXPORT void DVBCALL DVBGetTunerInfo(void* record);
}

namespace dvbcore {

constexpr uint32_t kDataFilterType = 0x4000;
constexpr uint32_t kMessageFilterType = 0x4001;
constexpr uint32_t kCloseRequest = 0x80000001;
constexpr uint32_t kChannelChangeBegin = 0x80000100;
constexpr uint32_t kChannelChangeEnd = 0x80000101;
constexpr uint32_t kSwitchChannel = 0x90000003;
constexpr uint32_t kDefaultCoreVersion = 0x05000000;

// DVBParams codes.
constexpr uint32_t kReadChannelTable = 0x203B00;
constexpr uint32_t kLatchTuningData = 0x10008;
constexpr uint32_t kTuneLatched = 0x18;

// Parameter block layout.
constexpr size_t kTuningDataSize = 72;
constexpr size_t kChannelCountOffset = 72;
constexpr size_t kCurrentIndexOffset = 74;
constexpr size_t kChannelEntriesOffset = 92;
constexpr size_t kChannelEntrySize = 538;
constexpr size_t kTableRoom = 128;
constexpr size_t kEntryNameRoom = 64;  // characters, then a NUL
constexpr size_t kEntryVideoOffset = 130;
constexpr size_t kEntryAudioOffset = 132;
constexpr size_t kEntryTrackOffset = 134;
constexpr size_t kEntryAudioWordsOffset = 168;
constexpr size_t kEntryAudioWordsRoom = (kChannelEntrySize - kEntryAudioWordsOffset) / 4;
constexpr size_t kParamBlockSize = kChannelEntriesOffset + kTableRoom * kChannelEntrySize;
constexpr size_t kTunerRecordSize = 100;
constexpr char kTuningMagic[4] = {'N', 'R', 'T', 'P'};

struct Channel {
  uint32_t id = 0;
  std::string name;
  std::string source;  // a path, "exec:COMMAND", a URL, or "dvb:" and a DVB channel
  uint16_t video = 0;
  uint16_t audio = 0;
  std::vector<uint32_t> audioCodings;
  uint16_t audioTrack = 0;
  uint16_t signal = 0;
  bool scrambled = false;
  uint32_t program = 0;  // service id in a multi-program source; 0: the first with video or audio
};

// Writes the channel table of `channels` (at most the first 128) with the
// current index into a parameter block of at least kParamBlockSize bytes.
DVBCORE_EXPORT void WriteChannelTable(uint8_t* block, const std::vector<Channel>& channels,
                                      uint16_t currentIndex);

// --- set-up by the host program -------------------------------------------
DVBCORE_EXPORT void SetCoreVersion(uint32_t version);
DVBCORE_EXPORT void SetChannels(std::vector<Channel> channels);
DVBCORE_EXPORT std::vector<Channel> Channels();
// Index of the channel with `id` in the list, or -1.
DVBCORE_EXPORT int FindChannel(uint32_t id);

// Switches the source; called on the tuner thread between change begin and
// change end.
using SourceSwitch = std::function<void(const Channel&)>;
// One line of the host's event log (filters, messages, table reads).
using EventSink = std::function<void(const std::string&)>;
// After every tune, with the channel id.
using TunedSink = std::function<void(uint32_t)>;
DVBCORE_EXPORT void SetSourceSwitch(SourceSwitch sourceSwitch);
DVBCORE_EXPORT void SetEventSink(EventSink sink);
DVBCORE_EXPORT void SetTunedSink(TunedSink sink);

// The tuner thread carries out tune requests one after another, so that a
// request from any thread (also from inside a filter callback) returns at
// once.
DVBCORE_EXPORT void StartTuner();
// Refuses further requests and drops the queued ones; the running tune goes
// on to its end. Returns at once.
DVBCORE_EXPORT void HaltTuner();
// Whether a tune is still being carried out after HaltTuner.
DVBCORE_EXPORT bool TunerBusy();
// Halts the tuner, waits for the running tune, and ends the thread.
DVBCORE_EXPORT void StopTuner();
// Queues a tune; false for an unknown channel id.
DVBCORE_EXPORT bool RequestTune(uint32_t id);
// Queues a tune and waits until it is done; false for an unknown id.
DVBCORE_EXPORT bool TuneAndWait(uint32_t id);

// --- delivery ------------------------------------------------------------
// Calls every data filter with the pack (the data thread).
DVBCORE_EXPORT void DeliverPack(const uint8_t* pack, size_t length);
// Calls every message filter with the code on the calling thread; returns the
// number of filters called.
DVBCORE_EXPORT size_t DeliverMessage(uint32_t code, uint32_t value = 0);
// Whether the source delivers packs (set by the player).
DVBCORE_EXPORT void SetSignal(bool present);
// The signal level the tuner record reports while there is a signal, 0..100;
// -1: the channel entry's own level.
DVBCORE_EXPORT void SetSignalLevel(int level);
// What a live source found in the channel's service: its video flag, the
// audio tracks it can hand on and their codings, the selected track. The
// channel's entry in the table takes them, as a tuner's service scan would.
// Returns whether the entry changed.
DVBCORE_EXPORT bool DescribeChannel(uint32_t id, uint16_t video, std::vector<uint32_t> audioCodings,
                                    uint16_t audioTrack);
// Why the source delivers nothing (empty while it does), and which of its
// streams cannot be handed on (empty when all can), for the status line.
DVBCORE_EXPORT void SetSourceProblem(const std::string& why);
DVBCORE_EXPORT void SetSourceUnsupported(const std::string& what);

struct Stats {
  uint32_t channelId = 0;
  std::string channelName;
  uint64_t packs = 0;
  uint64_t bytes = 0;
  size_t filters = 0;
  size_t dataFilters = 0;
  size_t messageFilters = 0;
  bool signal = false;
  uint16_t level = 0;       // the tuner record's signal level
  uint64_t changes = 0;     // completed tunes
  uint64_t tableReads = 0;  // DVBParams code 0x203B00 calls
  std::string problem;      // SetSourceProblem
  std::string unsupported;  // SetSourceUnsupported
};
DVBCORE_EXPORT Stats GetStats();

}  // namespace dvbcore
