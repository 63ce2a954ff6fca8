// RTSP sessions that hold the broadcast: each session that has sent PLAY
// counts once in RtspPlayCount until its TEARDOWN, or until it has sent no
// request for kRtspSessionTimeoutS (plugin/state.h), which counts as its
// TEARDOWN. So a player that dies without a TEARDOWN cannot keep the
// broadcast on for ever.
#pragma once

#include <cstdint>

namespace nimbus {

// A request that names its session keeps it alive.
void TouchRtspSession(uint32_t session);
// PLAY: the session counts once, however often it plays; the first play of
// all starts the broadcast.
void PlayRtspSession(uint32_t session);
// TEARDOWN of a named session ends its play. A TEARDOWN that names no session
// (sessionGiven false) balances the play of the session heard from least
// recently, so PLAY and TEARDOWN from clients without sessions still pair.
// The last play to end stops the broadcast.
void TeardownRtspSession(uint32_t session, bool sessionGiven);
// Stops the expiry thread (plug-in close) and waits for it. Sessions left
// stay counted.
void CloseRtspSessions();

}  // namespace nimbus
