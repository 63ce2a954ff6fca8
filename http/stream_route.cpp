// The live stream over HTTP: the tuned service's packs, back to back, until
// the client leaves, the packs pause for half a second or the server stops.
#include <memory>

#include "channels/switch.h"
#include "http/request.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/consumer.h"

namespace nimbus {
namespace {

constexpr uint32_t kPackWaitMs = 500;
// A pack that has begun to go out and cannot be finished in this time ends
// the stream: the client has stopped reading.
constexpr uint64_t kSendDeadlineUs = 500000;

// One pack, whole or not at all. A connection that cannot take any of it
// now (a client that does not keep up with the live stream) skips the pack:
// 1 is returned and nothing sent. A send that stalls midway is given up
// after the deadline, and the stream then ends.
long SendPack(int socket, const uint8_t* bytes, size_t count) {
  uint64_t deadline = 0;
  size_t sent = 0;
  while (sent < count) {
    const long n = platform::SocketSend(socket, bytes + sent, count - sent, platform::kSendNoWait);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return 0;
    const int error = platform::LastSocketError();
    if (platform::IsInterrupted(error)) continue;
    if (!platform::IsWouldBlock(error)) return -1;
    if (sent == 0) return 1;
    const uint64_t now = platform::MonotonicMicroseconds();
    if (deadline == 0) deadline = now + kSendDeadlineUs;
    if (now >= deadline) return -1;
    platform::PollEntry writable = platform::MakePollEntry(socket, POLLOUT);
    (void)platform::PollSockets(&writable, 1, static_cast<int>((deadline - now) / 1000) + 1);
  }
  return static_cast<long>(sent);
}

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
  // Admitted: tune the channel the URL asks for, as "set_ch.htm" does.
  if (const uint32_t channelId = RequestedChannel(request.url)) SwitchChannel(channelId, true);

  long lastSend;
  {
    Reply header;
    AppendOkHeader(header, ServiceKind.Load() == 14 ? "audio/mpeg" : "video/mpeg");
    const uint32_t contentLength = ReadHttpContentLength();
    if (contentLength != 0) header.Append("Content-Length: %u\r\n", contentLength);
    header.Append("Pragma: client-id=%u\r\nPragma: features=\"broadcast,playlist\"\r\n\r\n",
                  request.session);
    lastSend = SendWhole(socket, header.Text(), header.Size());
  }

  // The copy is private, so PackLock is never held across a send.
  std::unique_ptr<uint8_t[]> pack(new uint8_t[kSharedPackSize]);
  PackCursor cursor;
  const auto stillWanted = [&lastSend] { return lastSend > 0 && Settings.EnableHTTP.Load() != 0; };
  for (;;) {
    const int32_t length = TakePack(cursor, pack.get(), kSharedPackSize, kPackWaitMs, stillWanted);
    if (length < 0) break;
    if (length > 0) lastSend = SendPack(socket, pack.get(), static_cast<size_t>(length));
    // After the send: the host's thread waits for it (at most 20 ms), so a
    // player that reads a little late still gets the next pack.
    AcknowledgePack();
  }

  UnregisterConsumer(HttpClientCount);
}

}  // namespace nimbus
