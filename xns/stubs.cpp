// Placeholder until the xns folder lands.
#include "xns/xns_server.h"

namespace nimbus {
void ApplyXnsServer() {}
void CloseXnsServer() {}
}  // namespace nimbus
