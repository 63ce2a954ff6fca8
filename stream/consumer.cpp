// Every change of ConsumerCount, with the filter start or stop it triggers,
// happens under ConsumerLock. IngestPack never takes ConsumerLock, so
// stopping the filter under it cannot deadlock with a running callback.
#include "stream/consumer.h"

#include <mutex>

#include "stream/ingest.h"

namespace nimbus {

bool RegisterConsumer(Relaxed<int32_t>& serverCount, int32_t limit) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  if (serverCount.Load() >= limit || !PluginRunning()) return false;
  serverCount.Add(1);
  if (ConsumerCount.Add(1) == 1) StartDataFilter();
  return true;
}

void UnregisterConsumer(Relaxed<int32_t>& serverCount) {
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  serverCount.Add(-1);
  if (ConsumerCount.Add(-1) == 0) StopDataFilter();
}

}  // namespace nimbus
