// The live stream over HTTP: the tuned service's packs, back to back, until
// the client leaves, the packs pause for half a second or the server stops.
// The header goes out from the connection's thread; the packs from the one
// stream sender (http/stream_sender.h).
#include <mutex>

#include "channels/switch.h"
#include "http/request.h"
#include "http/stream_route_test_hook.h"
#include "http/stream_sender.h"
#include "platform/clock.h"
#include "plugin/state.h"
#include "stream/consumer.h"

namespace nimbus {
namespace {

// One address may tune at most once in this time, counted from the end of
// its last switch.
constexpr uint64_t kSwitchIntervalUs = 2'000'000;
// The addresses that switched most recently; past its room the entry of
// the oldest switch is reused, which by then has mostly run out its time.
constexpr size_t kSwitchMemory = 64;

struct RecentSwitch {
  uint32_t peer = 0;
  uint64_t atUs = 0;  // 0: free
};

// Guards Recent.
std::mutex SwitchRateLock;
RecentSwitch Recent[kSwitchMemory];

// Whether the peer may have a channel tuned now: 0, and the switch counts
// from now on; otherwise the microseconds it has to wait.
uint64_t AdmitSwitch(uint32_t peer) {
  std::lock_guard<std::mutex> guard(SwitchRateLock);
  const uint64_t now = platform::MonotonicMicroseconds();
  RecentSwitch* slot = &Recent[0];
  for (RecentSwitch& r : Recent) {
    if (r.atUs != 0 && r.peer == peer) {
      slot = &r;
      break;
    }
    if (r.atUs < slot->atUs) slot = &r;
  }
  if (slot->atUs != 0 && slot->peer == peer && now < slot->atUs + kSwitchIntervalUs)
    return slot->atUs + kSwitchIntervalUs - now;
  *slot = {peer, now};
  return 0;
}

// The switch the peer asked for has ended: its time runs from now.
void SwitchEnded(uint32_t peer) {
  std::lock_guard<std::mutex> guard(SwitchRateLock);
  for (RecentSwitch& r : Recent)
    if (r.atUs != 0 && r.peer == peer) r.atUs = platform::MonotonicMicroseconds();
}

void Refuse(int socket) {
  Reply refusal;
  refusal.Append(
      "HTTP/1.0 403 Forbidden\r\n\r\n<html><title>Error 403 Forbidden</title><H2>Error 403 - "
      "Access forbidden. Maximum quantity of users (%u) is exceeded</H2></html>",
      static_cast<uint32_t>(kMaxHttpClients));
  refusal.SendTo(socket);
}

}  // namespace

void ForgetRecentSwitchesForTest() {
  std::lock_guard<std::mutex> guard(SwitchRateLock);
  for (RecentSwitch& r : Recent) r = RecentSwitch{};
}

void ServeStream(const Request& request, int socket) {
  // A channel asked for is tuned before the client takes a slot, so that a
  // switch holds none; with every slot taken it is not tuned at all.
  const uint64_t channelId = RequestedChannel(request.url);
  if (channelId != 0) {
    if (HttpClientCount.Load() >= static_cast<int32_t>(kMaxHttpClients)) {
      Refuse(socket);
      return;
    }
    const uint32_t peer = LinkOf(socket).peer;
    if (const uint64_t waitUs = AdmitSwitch(peer)) {
      Reply tooSoon;
      tooSoon.Append(
          "HTTP/1.0 429 Too Many Requests\r\nServer: %s\r\nRetry-After: %u\r\nConnection: "
          "close\r\n\r\n",
          kServerTag, static_cast<uint32_t>((waitUs + 999999) / 1000000));
      tooSoon.SendTo(socket);
      return;
    }
    SwitchChannel(static_cast<uint32_t>(channelId), true);
    SwitchEnded(peer);
  }
  if (!RegisterConsumer(HttpClientCount, kMaxHttpClients)) {
    Refuse(socket);
    return;
  }
  // From the first pack after the tune and the registration on.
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
