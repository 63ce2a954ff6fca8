// The live stream over HTTP: the tuned service's packs, back to back, until
// the client leaves, the packs pause for half a second or the server stops.
// The header goes out from the connection's thread; the packs from the one
// stream sender (http/stream_sender.h).
#include "channels/switch.h"
#include "http/request.h"
#include "http/stream_sender.h"
#include "plugin/state.h"
#include "stream/consumer.h"

namespace nimbus {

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
  // Admitted: tune the channel the URL asks for, as "set_ch.htm" does.
  if (const uint32_t channelId = RequestedChannel(request.url)) SwitchChannel(channelId, true);
  // From the first pack after the registration (and the tune) on.
  const PackRing::Cursor cursor = Packs.Start();

  long headerSent;
  {
    Reply header;
    AppendOkHeader(header, ServiceKind.Load() == Service::kAudioOnly ? "audio/mpeg" : "video/mpeg");
    const uint32_t contentLength = ReadHttpContentLength();
    if (contentLength != 0) header.Append("Content-Length: %u\r\n", contentLength);
    header.Append("Pragma: client-id=%u\r\nPragma: features=\"broadcast,playlist\"\r\n\r\n",
                  request.session);
    headerSent = SendWhole(socket, header.Text(), header.Size());
  }
  if (headerSent > 0) (void)StreamFromRing(socket, cursor);

  UnregisterConsumer(HttpClientCount);
}

}  // namespace nimbus
