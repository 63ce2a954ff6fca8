// A fake host for the unit tests: it records every host call in order, hands
// out filter handles, and serves a channel table and a tuner record that a
// test sets up.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/state.h"

namespace fakehost {

struct Call {
  std::string name;               // "DVBGetCoreVer", "DVBAddFilter", ...
  uintptr_t a = 0, b = 0, c = 0;  // the call's arguments that matter
  uint64_t atUs = 0;              // monotonic time of the call
};

struct Channel {
  std::string name;
  uint16_t video = 1, audio = 1, track = 0;
  std::vector<uint32_t> audioWords{0};
};

// Back to an empty log, version 0x05000000, no channels, no signal.
void Reset();
std::vector<Call> Calls();
std::vector<std::string> CallNames();
void SetCoreVersion(uint32_t version);
// The table that code 0x203B00 copies into the block.
void SetChannels(const std::vector<Channel>& channels, uint16_t currentIndex);
void SetSignal(uint32_t present, uint16_t level);

// Records a call of the relayer's own (a start-up step, say) in the same log,
// so that a test sees host calls and its own steps in one order.
void Note(const std::string& name);
// Makes code 0x203B00 report this channel count instead of the real one;
// a negative value goes back to the real count.
void SetReportedCount(int32_t count);

// Registered filters: callbacks by handle; DVBDelFilter removes them.
struct Filter {
  uintptr_t handle;
  uint32_t type;
  DVBFilterCallback callback;
};
std::vector<Filter> Filters();
// Calls every registered filter of the type, as the host would.
void DeliverPack(const uint8_t* pack, size_t length);
void DeliverMessage(uint32_t code);

}  // namespace fakehost
