// For tests only: shortens the session time-out and clears the sessions.
// Production code never includes this header.
#pragma once

#include <cstdint>

namespace nimbus {

// The time without a request after which a session expires; 0 gives back
// kRtspSessionTimeoutS.
void SetRtspSessionTimeoutForTest(uint64_t microseconds);
// Forgets every session and sets RtspPlayCount to 0, without touching the
// broadcast, and joins the expiry thread.
void ForgetRtspSessionsForTest();
// Records the id as given to the peer, as NewRtspSession would have, so
// that a test may name a known session.
void GiveRtspSessionForTest(uint32_t session, uint32_t peer);
// Playing sessions in the table.
int RtspSessionCountForTest();
// Whether the expiry thread runs (it does while sessions play).
bool RtspExpiryThreadRunningForTest();

}  // namespace nimbus
