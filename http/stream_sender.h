// The one thread that writes every HTTP stream, straight from the ring of
// packs: every 10 ms, and whenever a full socket has room again, each stream
// gets all it has pending in one gathered send.
#pragma once

#include "stream/pack_ring.h"

namespace nimbus {

// Streams the ring's packs from the cursor on to the socket, on the sender
// thread, and waits until the stream has ended: the client went, its socket
// took no byte for 10 s, no pack came for 500 ms, EnableHTTP was cleared or
// the sender stopped. False, at once, when the sender cannot take it.
bool StreamFromRing(int socket, PackRing::Cursor cursor);

// Ends every stream and joins the thread; a later stream starts it again.
void StopStreamSender();

}  // namespace nimbus
