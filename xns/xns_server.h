// XNS server.
#pragma once

namespace nimbus {

// Starts the server while EnableXNS is set, stops it while clear.
void ApplyXnsServer();
// Shutdown: closes the listener, ends and joins every connection thread.
void CloseXnsServer();

}  // namespace nimbus
