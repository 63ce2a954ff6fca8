// RTSP: the description and transport of the multicast broadcast, and a
// play count that starts and stops the broadcast on demand.
#include <mutex>
#include <string>

#include "http/request.h"
#include "plugin/state.h"
#include "stream/sender.h"

namespace nimbus {
namespace {

// Makes each change of RtspPlayCount and the toggle it causes one step.
// Taken before ConsumerLock (which ToggleBroadcast takes).
std::mutex PlayCountLock;

const char* TransportName() {
  return Settings.mcProto.Load() != 0 ? "RTP/AVP" : "UDP";
}

void PlayCountUp() {
  std::lock_guard<std::mutex> guard(PlayCountLock);
  if (RtspPlayCount.Add(1) == 1 && BroadcastActive.Load() == 0) ToggleBroadcast();
}

// A TEARDOWN without a counted PLAY changes nothing, so the count never goes
// below 0 and the next PLAY still starts the broadcast.
void PlayCountDown() {
  std::lock_guard<std::mutex> guard(PlayCountLock);
  if (RtspPlayCount.Load() <= 0) return;
  if (RtspPlayCount.Add(-1) == 0 && BroadcastActive.Load() != 0) ToggleBroadcast();
}

std::string Sdp(const Request& request) {
  Reply sdp;
  const SettingText address = Settings.Get(TextKey::UDPAddress);
  const uint32_t port = static_cast<uint32_t>(Settings.UdpPortNumber());
  const uint32_t ttl = Settings.mcTTL.Load();
  sdp.Append(
      "v=0\r\no=- %u %u IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\ni=Live media broadcasting "
      "over RTP or UDP\r\nt=0 0\r\na=range:npt=0-0\r\na=tool:%s\r\na=type:broadcast\r\nc=IN IP4 "
      "%s/%u\r\n",
      request.session, request.cseq, kServerTag, address.text, ttl);
  if (Settings.mcStreamType.Load() != 0) {
    sdp.Append("m=video %u %s 33\r\n", port, TransportName());
  } else {
    sdp.Append("m=audio %u %s 14\r\n", port, TransportName());
    if (ServiceKind.Load() != 14) sdp.Append("m=video %u %s 32\r\n", port + 2, TransportName());
  }
  return std::string(sdp.Text(), sdp.Size());
}

}  // namespace

void ServeRtsp(RtspMethod method, const Request& request, Reply& reply) {
  switch (method) {
    case RtspMethod::Options:
      reply.Append("RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\nServer: %s\r\nPublic: %s\r\n\r\n",
                   request.cseq, request.session, kServerTag, kPublicMethods);
      break;
    case RtspMethod::Describe: {
      const std::string sdp = Sdp(request);
      reply.Append(
          "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Type: application/sdp\r\nSession: "
          "%u\r\nContent-Length: %u\r\nServer: %s\r\n\r\n%s",
          request.cseq, request.session, static_cast<uint32_t>(sdp.size()), kServerTag,
          sdp.c_str());
      break;
    }
    case RtspMethod::Setup: {
      // The broadcast is multicast only. A client that offers no multicast
      // transport is told so, as it would refuse the multicast answer; it
      // may then ask again with another transport.
      if (request.transport && !OffersMulticast(*request.transport)) {
        reply.Append("RTSP/1.0 461 Unsupported Transport\r\nCSeq: %u\r\nServer: %s\r\n\r\n",
                     request.cseq, kServerTag);
        break;
      }
      const SettingText address = Settings.Get(TextKey::UDPAddress);
      reply.Append(
          "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: %s;multicast;destination=%s;port=%u;ttl=%u"
          "\r\nSession: %u\r\nServer: %s\r\n\r\n",
          request.cseq, TransportName(), address.text,
          static_cast<uint32_t>(Settings.UdpPortNumber()),
          static_cast<uint32_t>(Settings.mcTTL.Load()), request.session, kServerTag);
      break;
    }
    case RtspMethod::Play:
      PlayCountUp();
      [[fallthrough]];
    case RtspMethod::Pause:
      reply.Append("RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\nServer: %s\r\n\r\n",
                   request.cseq, request.session, kServerTag);
      break;
    case RtspMethod::Teardown:
      PlayCountDown();
      reply.Append("RTSP/1.0 200 OK\r\nCSeq: %u\r\nServer: %s\r\n\r\n", request.cseq, kServerTag);
      break;
  }
}

}  // namespace nimbus
