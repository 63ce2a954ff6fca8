// HTTP and RTSP server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbus {

// Starts the server while EnableHTTP is set, stops it while clear.
void ApplyHttpServer();
// Shutdown: closes the listener, ends and joins every connection thread.
void CloseHttpServer();
// What a connection keeps between its RTSP requests: the peer's address
// (IPv4, network order; 0 for a peer without one) and the one session the
// connection has been given or has named (0: none yet).
struct RtspLink {
  uint32_t peer = 0;
  uint32_t session = 0;
};
// The link of a new connection on this socket.
RtspLink LinkOf(int socket);
// One request: text is terminated after its length bytes. True when it was
// answered as RTSP: the connection then carries the client's next request.
bool HandleHttpRequest(const char* text, size_t length, int socket, RtspLink& link);
// The same for a connection that carries this one request.
bool HandleHttpRequest(const char* text, size_t length, int socket);

}  // namespace nimbus
