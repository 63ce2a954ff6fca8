// Pack ingest: the data-filter callback and its registration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/call.h"

namespace nimbus {

// The data filter: first = pack pointer, second = its length.
uintptr_t DVBCALL IngestPack(uintptr_t pack, uintptr_t length, uintptr_t unused);
void StartDataFilter();
// Safe to call when no filter is registered (close may have removed it).
void StopDataFilter();
// At a channel change's end, after its new tables: sends on the packs that
// came during the change. Any thread.
void SendPacksOfTheChange();
uint32_t ProbeAudioBitrate(const uint8_t* pack, size_t length);
uint64_t MicrosecondClock();

}  // namespace nimbus
