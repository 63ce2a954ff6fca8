// RTSP sessions that hold the broadcast. Session ids are the server's own,
// random, and each belongs to the peer address it was given to: a request
// from elsewhere, or naming an id never given, finds no session. Each
// session that has sent PLAY counts once in RtspPlayCount until its
// TEARDOWN, or until it has sent no request for kRtspSessionTimeoutS
// (plugin/state.h), which counts as its TEARDOWN. So a player that dies
// without a TEARDOWN cannot keep the broadcast on for ever, and no client
// can end or push out the play of another.
#pragma once

#include <cstdint>

namespace nimbus {

// A new random session id (never 0) for the peer (its IPv4 address; 0 for a
// peer without one).
uint32_t NewRtspSession(uint32_t peer);
// Whether the session is one given to this peer or one it plays; a playing
// session is kept alive by it.
bool TouchRtspSession(uint32_t session, uint32_t peer);
// Whether the session plays.
bool RtspSessionPlays(uint32_t session);
// PLAY: the session counts once, however often it plays; the first play of
// all starts the broadcast. False when the table of playing sessions is
// full: nothing changes then, as no live session is pushed out.
bool PlayRtspSession(uint32_t session, uint32_t peer);
// TEARDOWN of a session of this peer: ends its play, if it plays, and
// forgets it. The last play to end stops the broadcast.
void TeardownRtspSession(uint32_t session, uint32_t peer);
// Stops the expiry thread (plug-in close) and waits for it. Sessions left
// stay counted.
void CloseRtspSessions();

}  // namespace nimbus
