// Placeholder until the stream folder lands.
#include "stream/consumer.h"
#include "stream/ingest.h"
#include "stream/packetise.h"
#include "stream/remux.h"
#include "stream/sender.h"

namespace nimbus {
// Each function here returns at once with a fixed result or none, touches no argument and keeps no
// state, so calls may come in any order.
uintptr_t IngestPack(uintptr_t, uintptr_t, uintptr_t) { return 0; }
void StartDataFilter() {}
void StopDataFilter() {}
uint32_t ProbeAudioBitrate(const uint8_t*, size_t) { return 0; }
uint64_t MicrosecondClock() { return 0; }
// The counter stays as it was, so false leaves nothing for UnregisterConsumer to undo.
bool RegisterConsumer(Relaxed<int32_t>&, int32_t) { return false; }
void UnregisterConsumer(Relaxed<int32_t>&) {}
// Neither the cursor nor the buffer is written and the callback is never run.
int32_t TakePack(PackCursor&, uint8_t*, size_t, uint32_t, const std::function<bool()>&) {
  return -1;
}
void AcknowledgePack() {}
void SetUpSender() {}
void SendToGroup(const uint8_t*, size_t, uint64_t, bool, uint32_t) {}
void ToggleBroadcast() {}
void CloseSender() {}
void BuildCrcTable() {}
uint32_t SectionCrc(const uint8_t*) { return 0; }
void RemuxToTs(const uint8_t*, size_t, uint64_t) {}
void PacketiseEs(const uint8_t*, size_t, uint64_t) {}
}  // namespace nimbus
