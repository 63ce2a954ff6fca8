// Pack ingest: the data-filter callback, the hand-over to client threads,
// the multicast side and the bandwidth meter.
#include "stream/ingest.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"
#include "plugin/state.h"
#include "stream/consumer.h"
#include "stream/output_clock.h"
#include "stream/packetise.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/remux.h"
#include "stream/settings_window.h"
#include "stream/stream_state.h"

namespace nimbus {

namespace {

constexpr uint64_t kMeterInterval = 180000;  // 2 s at 90 kHz
constexpr uint32_t kAckWaitMs = 20;

// Bit rates in kbit/s by row (MPEG-1 layers I-III, MPEG-2 layers I-III) and
// index; index 0 reads as 1 and 15 as 14.
constexpr uint16_t kAudioBitrates[6][16] = {
    {32, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 448},
    {32, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 384},
    {32, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 320},
    {32, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 256},
    {8, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 160},
    {8, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 160},
};

void BandwidthMeter(uint64_t scr, uint32_t estimate) {
  if (!(ClockPassed(scr, LastMeterScr.Load(), kMeterInterval) || scr == 0)) return;
  const int32_t broadcast = static_cast<int32_t>(BroadcastActive.Load());
  const int32_t value = broadcast * static_cast<int32_t>(estimate) +
                        (ConsumerCount.Load() - broadcast) * MuxRate.Load();
  if (ShowRateInSettingsWindow(value)) LastMeterScr.Store(scr);
}

// Announces the pack just stored to the client consumers and waits briefly
// for them.
void HandOver() {
  const int32_t clients = ConsumerCount.Load() - static_cast<int32_t>(BroadcastActive.Load());
  if (clients <= 0) return;
  // Only the clients that wait for this pack are waited for; one that is
  // busy elsewhere takes the pack when it comes back, if it is still there.
  const int32_t waiting = ClientsWaiting.load(std::memory_order_relaxed);
  // All or nothing: above the maximum nothing is announced for this pack.
  AnnouncePack(ConsumerCount.Load() - static_cast<int32_t>(BroadcastActive.Load()));
  platform::YieldThread();
  // At most 20 ms for each acknowledgement, stopping at the first that does
  // not come; the clients wake this thread once, with the last of them.
  const int32_t countdown =
      std::min(ConsumerCount.Load() - static_cast<int32_t>(BroadcastActive.Load()), waiting);
  if (countdown > 0) PackTaken.WaitMany(countdown, kAckWaitMs);
}

}  // namespace

uintptr_t DVBCALL IngestPack(uintptr_t packWord, uintptr_t lengthWord, uintptr_t) {
  const auto* pack = reinterpret_cast<const uint8_t*>(packWord);
  const size_t length = lengthWord;
  if (ConsumerCount.Load() == 0 || ServiceKind.Load() == 0) return 0;
  if (pack == nullptr || ps_is_program_end_code(pack, length)) return 0;
  // Shorter than a pack header, or its stuffing runs past the end: not a
  // pack this relayer can read.
  if (!ps_validate(pack, length) || !ps_is_mpeg2(pack)) return 0;

  MuxRate.Store(static_cast<int32_t>(ps_program_mux_rate(pack) * 400u / 1000u));
  uint32_t estimate = Settings.AudioOnlyStream.Load() ? ProbeAudioBitrate(pack, length)
                                                      : static_cast<uint32_t>(MuxRate.Load());

  // The one copy of the pack, on the output clock, that every consumer and
  // the broadcast read.
  size_t ownLength = 0;
  const uint8_t* own = StorePack(pack, length, &ownLength);
  if (own == nullptr) return 0;
  HandOver();

  const uint64_t scr = ps_scr_base(own);
  if (BroadcastActive.Load()) {
    if (Settings.mcStreamType.Load() == 1) {
      RemuxToTs(own, ownLength, scr);
      estimate = estimate + (estimate * 4 / 188 - 4);
      if (Settings.mcProto.Load() == 1) estimate = estimate + estimate * 12 / 188;
    } else {
      PacketiseEs(own, ownLength, scr);
      if (Settings.mcProto.Load() == 1) estimate = estimate + estimate * 100 / 581;
    }
  }
  BandwidthMeter(scr, estimate);
  return 0;
}

uint32_t ProbeAudioBitrate(const uint8_t* pack, size_t length) {
  const uint32_t fallback = static_cast<uint32_t>(MuxRate.Load());
  if (!ps_validate(pack, length)) return fallback;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length || !pes_is_audio(pes_stream_id(pack + at))) return fallback;
  const size_t frame = at + pes_header_length(pack + at);
  if (frame + 4 > length) return fallback;
  const uint8_t* f = pack + frame;
  const uint32_t h = (uint32_t{f[0]} << 24) | (uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3];
  const int group = ((h >> 19) & 3) == 3 ? 0 : 1;
  const uint32_t layerBits = (h >> 17) & 3;
  const int layer = layerBits == 3 ? 0 : layerBits == 2 ? 1 : 2;  // I, II, III (0 reads as III)
  return kAudioBitrates[group * 3 + layer][(h >> 12) & 0xF];
}

uint64_t MicrosecondClock() {
  return platform::MonotonicMicroseconds();
}

void StartDataFilter() {
  // Marker clear, version and program number advanced, tables current,
  // every clock from zero: shared with the end of a channel change.
  RestartOutputClocks();
  {
    std::lock_guard<std::mutex> send(SendLock);
    DatagramLength.Store(0);
  }
  OpenHandOver();
  DataFilterHandle.Store(DVBAddFilter(kDataFilterType, &IngestPack, 1, 0, 0, 0));
  ValidateSettingsWindow();
}

void StopDataFilter() {
  const uintptr_t handle = DataFilterHandle.Load();
  if (handle != 0) {
    DVBDelFilter(handle);
    DataFilterHandle.Store(0);
  }
  CloseHandOver();
  ResetSettingsWindowMeter();
}

}  // namespace nimbus
