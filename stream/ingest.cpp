// Pack ingest: the data-filter callback, the copy into the ring of packs
// that client consumers read, the multicast side and the bandwidth meter.
#include "stream/ingest.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "plugin/state.h"
#include "stream/codec.h"
#include "stream/output_clock.h"
#include "stream/pack_ring.h"
#include "stream/packetise.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "stream/settings_window.h"
#include "stream/stream_state.h"

namespace nimbus {

namespace {

constexpr uint64_t kMeterInterval = 180000;  // 2 s at 90 kHz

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

// The multicast side and the meter, for a pack already in the ring.
void SendOnward(const uint8_t* own, size_t kept) {
  MuxRate.Store(static_cast<int32_t>(ps_program_mux_rate(own) * 400u / 1000u));
  uint32_t estimate = Settings.AudioOnlyStream.Load() ? ProbeAudioBitrate(own, kept)
                                                      : static_cast<uint32_t>(MuxRate.Load());

  const uint64_t scr = ps_scr_base(own);
  if (BroadcastActive.Load()) {
    if (Settings.mcStreamType.Load() == 1) {
      RemuxToTs(own, kept, scr);
      estimate = estimate + (estimate * 4 / 188 - 4);
      if (Settings.mcProto.Load() == 1) estimate = estimate + estimate * 12 / 188;
    } else {
      PacketiseEs(own, kept, scr);
      if (Settings.mcProto.Load() == 1) estimate = estimate + estimate * 100 / 581;
    }
  }
  BandwidthMeter(scr, estimate);
}

// Packs that come while a channel change is under way wait in the ring for
// its end, so that the multicast side announces the new service (PAT and
// PMT, RTP payload types) before it carries any of its data: a host may
// deliver the new source's first packs before it ends the change. Client
// consumers get them at once. The end sends them on, on the host's thread,
// so they wait for no later pack; a change longer than the list sends them
// on with the tables of before. OnwardLock keeps the multicast side to one
// thread at a time: in steady running only the data thread takes it.
std::mutex OnwardLock;
// Far less than the ring holds, so their bytes stay intact meanwhile.
constexpr size_t kMaxHeldPacks = 256;
constexpr size_t kMaxHeldBytes = 1 << 20;
struct HeldPack {
  const uint8_t* bytes;
  size_t length;
};
HeldPack Held[kMaxHeldPacks];
size_t HeldCount = 0;
size_t HeldBytes = 0;

bool Hold(const uint8_t* own, size_t kept) {
  if (HeldCount == kMaxHeldPacks || HeldBytes + kept > kMaxHeldBytes) return false;
  Held[HeldCount++] = HeldPack{own, kept};
  HeldBytes += kept;
  return true;
}

void DropHeldPacks() {
  HeldCount = 0;
  HeldBytes = 0;
}

void SendHeldPacks() {
  for (size_t i = 0; i < HeldCount; ++i) SendOnward(Held[i].bytes, Held[i].length);
  DropHeldPacks();
}

}  // namespace

uintptr_t DVBCALL IngestPack(uintptr_t packWord, uintptr_t lengthWord, uintptr_t) {
  const auto* pack = reinterpret_cast<const uint8_t*>(packWord);
  const size_t length = lengthWord;
  if (ConsumerCount.Load() == 0) return 0;
  // The packs held through a change to a service that carries nothing are
  // not sent after it.
  if (ServiceKind.Load() == Service::kNone) {
    std::lock_guard<std::mutex> onward(OnwardLock);
    DropHeldPacks();
    return 0;
  }
  if (pack == nullptr || ps_is_program_end_code(pack, length)) return 0;
  // Shorter than a pack header, or its stuffing runs past the end: not a
  // pack this relayer can read.
  if (!ps_validate(pack, length) || !ps_is_mpeg2(pack)) return 0;

  // The pack's one copy: into the ring's next slot, where every consumer
  // reads it. Nothing here waits for a consumer.
  const size_t kept = std::min(length, Packs.MaxPack());
  uint8_t* own = Packs.Reserve(kept);
  PackRing::CopyIn(own, pack, kept);
  PackBytesCopied.Add(kept);
  // The slot is the relayer's own until it is published: the output clock
  // rewrites it in place, once, before any consumer sees it.
  RetimePack(own, kept, &PackRing::Patch);
  // Before any consumer sees the pack: an HTTP stream's head names what it
  // shows.
  FindCodecs(own, kept);
  Packs.Publish();

  std::lock_guard<std::mutex> onward(OnwardLock);
  // CurrentNext is 0 from a change's begin to its end.
  if (CurrentNext.Load() == 0 && Hold(own, kept)) return 0;
  SendHeldPacks();
  SendOnward(own, kept);
  return 0;
}

void SendPacksOfTheChange() {
  std::lock_guard<std::mutex> onward(OnwardLock);
  RestartPacing();
  SendHeldPacks();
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
  // Under ConsumerLock, as the close's removal of the filter: none is added
  // once the close has begun.
  if (!PluginRunning()) return;
  // Marker clear, version and program number advanced, tables current,
  // every clock from zero: shared with the end of a channel change.
  RestartOutputClocks();
  {
    std::lock_guard<std::mutex> send(SendLock);
    DatagramLength.Store(0);
  }
  // No consumer gets a pack from before this start. The ring's memory is
  // taken at the first start, here, before the data thread writes.
  Packs.Open();
  Packs.Clear();
  {
    std::lock_guard<std::mutex> onward(OnwardLock);
    DropHeldPacks();
  }
  DataFilterHandle.Store(DVBAddFilter(kDataFilterType, &IngestPack, 1, 0, 0, 0));
  ValidateSettingsWindow();
}

void StopDataFilter() {
  const uintptr_t handle = DataFilterHandle.Load();
  if (handle != 0) {
    DVBDelFilter(handle);
    DataFilterHandle.Store(0);
  }
  ResetSettingsWindowMeter();
}

}  // namespace nimbus
