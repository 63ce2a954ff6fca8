// Test seams of the stream folder. Only tests change StreamHooks, before the
// code under test runs on any thread, so a plain read serves on the hot
// path; they put back what they found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/rtp_session.h"

namespace nimbus {

using UnitTap = void (*)(const uint8_t* bytes, size_t count, const RtpClock& clock, bool flush,
                         uint32_t session);

// The steps of a ring reader at which a test may stall it (and write a lap
// of the ring meanwhile).
enum class RingStep {
  Cursor,      // Peek has loaded the published count and the oldest pack held
  SlotRecord,  // between a slot's byte position and its length
  Viewed,      // a copy has the pack's view, no byte read yet
  Copied,      // the bytes are copied, not yet checked
};
using RingStall = void (*)(RingStep step);

struct StreamTestHooks {
  // When set, SendToGroup hands every unit here instead of collecting and
  // sending it: the unit tests of the remultiplexer and the packetiser read
  // their output through it. nullptr: the real send.
  UnitTap SendToGroup;
  // When set, ring readers call it at each step of their protocol.
  RingStall StallRing;
};
extern StreamTestHooks StreamHooks;

}  // namespace nimbus
