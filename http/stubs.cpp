// Placeholder until the http folder lands.
#include "http/http_server.h"

namespace nimbus {
void ApplyHttpServer() {}
void CloseHttpServer() {}
void HandleHttpRequest(const char*, size_t, int) {}
}  // namespace nimbus
