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

struct StreamTestHooks {
  // When set, SendToGroup hands every unit here instead of collecting and
  // sending it: the unit tests of the remultiplexer and the packetiser read
  // their output through it. nullptr: the real send.
  UnitTap SendToGroup;
};
extern StreamTestHooks StreamHooks;

}  // namespace nimbus
