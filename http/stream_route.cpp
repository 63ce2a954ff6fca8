// The live stream over HTTP: the tuned service's packs, back to back, until
// the client leaves, the packs pause for half a second or the server stops.
#include <memory>

#include "http/request.h"
#include "plugin/state.h"
#include "stream/consumer.h"

namespace nimbus {
namespace {

constexpr uint32_t kPackWaitMs = 500;

}  // namespace

void ServeStream(const Request& request, int socket) {
  if (!RegisterConsumer(HttpClientCount, kMaxHttpClients)) {
    Reply refusal;
    refusal.Append(
        "HTTP/1.0 403 Forbidden\r\n\r\n<html><title>Error 403 Forbidden</title><H2>Error 403 - "
        "Access forbidden. Maximum quantity of users (%u) is exceeded</H2></html>",
        static_cast<uint32_t>(kMaxHttpClients));
    refusal.SendTo(socket);
    return;
  }

  long lastSend;
  {
    Reply header;
    AppendOkHeader(header, ServiceKind == 14 ? "audio/mpeg" : "video/mpeg");
    const uint32_t contentLength = ReadHttpContentLength();
    if (contentLength != 0) header.Append("Content-Length: %u\r\n", contentLength);
    header.Append("Pragma: client-id=%u\r\nPragma: features=\"broadcast,playlist\"\r\n\r\n",
                  request.session);
    lastSend = SendWhole(socket, header.Text(), header.Size());
  }

  // The copy is private, so PackLock is never held across a send.
  std::unique_ptr<uint8_t[]> pack(new uint8_t[kSharedPackSize]);
  PackCursor cursor;
  const auto stillWanted = [&lastSend] { return lastSend > 0 && Settings.EnableHTTP != 0; };
  for (;;) {
    const int32_t length = TakePack(cursor, pack.get(), kSharedPackSize, kPackWaitMs, stillWanted);
    if (length < 0) break;
    if (length > 0) lastSend = SendWhole(socket, pack.get(), static_cast<size_t>(length));
    AcknowledgePack();
  }

  UnregisterConsumer(HttpClientCount);
}

}  // namespace nimbus
