// RTSP: the description and transport of the multicast broadcast, and the
// sessions whose PLAY and TEARDOWN start and stop the broadcast on demand.
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/rtsp_sessions.h"
#include "plugin/state.h"
#include "stream/codec.h"
#include "stream/psi.h"
#include "stream/rtp6184.h"
#include "stream/sdp.h"

namespace nimbus {
namespace {

// The control names of the tracks; a SETUP names its track by the last
// segment of its URL.
constexpr char kMainTrack[] = "trackID=1";
constexpr char kVideoTrack[] = "trackID=2";

bool Rtp() {
  return Settings.mcProto.Load() != 0;
}
bool TransportStream() {
  return Settings.mcStreamType.Load() != 0;
}

// Plain UDP is raw datagrams: "RAW/RAW/UDP" in a Transport header and "udp"
// in a media line, the forms that RTSP clients take for raw MPEG-TS.
const char* TransportName() {
  return Rtp() ? "RTP/AVP" : "RAW/RAW/UDP";
}
const char* MediaProtocol() {
  return Rtp() ? "RTP/AVP" : "udp";
}

bool IsVideoTrack(std::string_view url) {
  const size_t slash = url.rfind('/');
  return (slash == std::string_view::npos ? url : url.substr(slash + 1)) == kVideoTrack;
}

// One media description: the media line, its payload's rtpmap (RTP only)
// and its control name.
void AppendMedia(Reply& sdp, const char* media, uint32_t port, uint32_t payloadType,
                 const char* encoding, const char* control) {
  sdp.Append("m=%s %u %s %u\r\n", media, port, MediaProtocol(), payloadType);
  if (Rtp()) sdp.Append("a=rtpmap:%u %s\r\n", payloadType, encoding);
  sdp.Append("a=control:%s\r\n", control);
}

// In the order of RFC 4566: v o s i c t, the session's attributes, then the
// media. An AC-3 service's audio, and H.264 video, go out with the dynamic
// payload type 96.
// Elementary streams over plain UDP are small program-stream packs, which no
// RTSP client reads from raw UDP (ffmpeg takes raw UDP as a transport
// stream, GStreamer has no raw transport); their media lines stay as they
// were, and players take that output straight from the group instead.
std::string Sdp(const Request& request) {
  Reply sdp;
  const SettingText address = Settings.Get(TextKey::UDPAddress);
  const uint32_t port = static_cast<uint32_t>(Settings.UdpPortNumber());
  sdp.Append(
      "v=0\r\no=- %u %u IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\ni=Live media broadcasting "
      "over RTP or UDP\r\nc=IN IP4 %s/%u\r\nt=0 0\r\na=range:npt=0-0\r\na=tool:%s\r\n"
      "a=type:broadcast\r\na=control:*\r\n",
      request.session, request.cseq, address.text, static_cast<uint32_t>(Settings.mcTTL.Load()),
      kServerTag);
  if (TransportStream()) {
    AppendMedia(sdp, "video", port, 33, "MP2T/90000", kMainTrack);
  } else {
    if (AudioStreamType.Load() == static_cast<uint8_t>(StreamType::kPrivatePes))
      AppendMedia(sdp, "audio", port, 96, "ac3/48000", kMainTrack);
    else
      AppendMedia(sdp, "audio", port, 14, "MPA/90000", kMainTrack);
    if (ServiceKind.Load() != Service::kAudioOnly) {
      if (static_cast<Codec>(VideoCodec.Load()) == Codec::kH264) {
        AppendMedia(sdp, "video", port + 2, kRtpH264PayloadType, kH264Encoding, kVideoTrack);
        if (Rtp()) sdp.AppendText(H264Fmtp(kRtpH264PayloadType));
      } else {
        AppendMedia(sdp, "video", port + 2, 32, "MPV/90000", kVideoTrack);
      }
    }
  }
  return std::string(sdp.Text(), sdp.Size());
}

void SessionNotFound(const Request& request, Reply& reply) {
  reply.Append("RTSP/1.0 454 Session Not Found\r\nCSeq: %u\r\nServer: %s\r\n\r\n", request.cseq,
               kServerTag);
}

// The session the request is about: the one it names, if that is the
// peer's and the connection has no other; else the connection's own, given
// now if it has none. 0 when the request must be refused.
uint32_t SessionOf(RtspMethod method, const Request& request, RtspLink& link) {
  if (!request.sessionGiven) {
    if (method == RtspMethod::Teardown) return 0;
    if (link.session == 0) link.session = NewRtspSession(link.peer);
    return link.session;
  }
  // Any request that names its session keeps it alive. The connection's
  // own stays good on it even when a flood of new ids has pushed it out of
  // the ring of those given.
  if (request.session == 0) return 0;
  const bool known = TouchRtspSession(request.session, link.peer);
  if (request.session == link.session) return link.session;
  if (!known) return 0;
  // One session per connection: it may name another only while its own
  // holds nothing.
  if (link.session != 0 && RtspSessionPlays(link.session)) return 0;
  link.session = request.session;
  return link.session;
}

}  // namespace

void ServeRtsp(RtspMethod method, const Request& asked, RtspLink& link, Reply& reply) {
  Request request = asked;
  request.session = SessionOf(method, asked, link);
  if (request.session == 0) {
    SessionNotFound(request, reply);
    return;
  }
  const uint32_t timeout = kRtspSessionTimeoutS;
  switch (method) {
    case RtspMethod::Options:
      reply.Append(
          "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u;timeout=%u\r\nServer: %s\r\nPublic: "
          "%s\r\n\r\n",
          request.cseq, request.session, timeout, kServerTag, kPublicMethods);
      break;
    case RtspMethod::Describe: {
      const std::string sdp = Sdp(request);
      reply.Append(
          "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Type: application/sdp\r\nSession: "
          "%u;timeout=%u\r\nContent-Length: %u\r\nServer: %s\r\n\r\n%s",
          request.cseq, request.session, timeout, static_cast<uint32_t>(sdp.size()), kServerTag,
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
      // Elementary streams: the video track has the port its media line
      // names.
      uint32_t port = static_cast<uint32_t>(Settings.UdpPortNumber());
      if (!TransportStream() && IsVideoTrack(request.url)) port += 2;
      const SettingText address = Settings.Get(TextKey::UDPAddress);
      reply.Append(
          "RTSP/1.0 200 OK\r\nCSeq: %u\r\nTransport: %s;multicast;destination=%s;port=%u;ttl=%u"
          "\r\nSession: %u;timeout=%u\r\nServer: %s\r\n\r\n",
          request.cseq, TransportName(), address.text, port,
          static_cast<uint32_t>(Settings.mcTTL.Load()), request.session, timeout, kServerTag);
      break;
    }
    case RtspMethod::Play:
      // No live session is pushed out to make room.
      if (!PlayRtspSession(request.session, link.peer)) {
        reply.Append("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: %u\r\nServer: %s\r\n\r\n",
                     request.cseq, kServerTag);
        break;
      }
      [[fallthrough]];
    case RtspMethod::Pause:
    case RtspMethod::GetParameter:
      reply.Append("RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u;timeout=%u\r\nServer: %s\r\n\r\n",
                   request.cseq, request.session, timeout, kServerTag);
      break;
    case RtspMethod::Teardown:
      TeardownRtspSession(request.session, link.peer);
      link.session = 0;
      reply.Append("RTSP/1.0 200 OK\r\nCSeq: %u\r\nServer: %s\r\n\r\n", request.cseq, kServerTag);
      break;
  }
}

}  // namespace nimbus
