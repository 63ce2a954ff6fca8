// HTTP and RTSP server.
#pragma once

#include <cstddef>

namespace nimbus {

// Starts the server while EnableHTTP is set, stops it while clear.
void ApplyHttpServer();
// Shutdown: closes the listener, ends and joins every connection thread.
void CloseHttpServer();
// One request: text is terminated after its length bytes. True when it was
// answered as RTSP: the connection then carries the client's next request.
bool HandleHttpRequest(const char* text, size_t length, int socket);

}  // namespace nimbus
