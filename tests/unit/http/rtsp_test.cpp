#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "http/rtsp_sessions.h"
#include "http/rtsp_sessions_test_hook.h"
#include "plugin/state.h"
#include "stream/sender.h"

namespace nimbus {
namespace {

using testing::Exchange;

// The address of the test's connections, to which its sessions are given.
uint32_t Peer() {
  static const uint32_t peer = testing::ExchangePeer();
  return peer;
}

class RtspTestBase : public ::testing::Test {
 protected:
  // Broadcast starts advance the program number and table version.
  fakehost::SavedState saved_;
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    ForgetRtspSessionsForTest();
  }
  void TearDown() override {
    if (BroadcastActive.Load()) {
      Settings.AlwaysBroadcast.Store(0);
      ToggleBroadcast();
    }
    SetRtspSessionTimeoutForTest(0);
    Settings.Reset();
    ServiceKind.Store(Service::kUnset);
    ForgetRtspSessionsForTest();
  }
};

class RtspTest : public RtspTestBase {};

constexpr char kServer[] = "Server: Nimbusrelayer/0.1.2.0\r\n";

TEST_F(RtspTest, RepliesByteForByte) {
  GiveRtspSessionForTest(42, Peer());
  const std::string headers =
      " rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 3\r\nSession: 42\r\n\r\n";
  struct Case {
    const char* method;
    std::string reply;
  } cases[] = {
      {"OPTIONS",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42;timeout=60\r\nServer: "
       "Nimbusrelayer/0.1.2.0\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {"SETUP",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: "
       "RAW/RAW/UDP;multicast;destination=235.1.1.1;port=5000;ttl=1\r\nSession: "
       "42;timeout=60\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n"},
      {"PAUSE",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42;timeout=60\r\nServer: "
       "Nimbusrelayer/0.1.2.0\r\n\r\n"},
      {"GET_PARAMETER",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42;timeout=60\r\nServer: "
       "Nimbusrelayer/0.1.2.0\r\n\r\n"},
      {"DESCRIBE",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nSession: 42;timeout=60\r\n"
       "Content-Length: 249\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n"
       "v=0\r\no=- 42 3 IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\ni=Live media broadcasting "
       "over RTP or UDP\r\nc=IN IP4 235.1.1.1/1\r\nt=0 0\r\na=range:npt=0-0\r\n"
       "a=tool:Nimbusrelayer/0.1.2.0\r\na=type:broadcast\r\na=control:*\r\n"
       "m=video 5000 udp 33\r\na=control:trackID=1\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    EXPECT_EQ(Exchange(tc.method + headers), tc.reply);
  }
}

// The whole description of each mode, in the order of RFC 4566 (c before t,
// session attributes, then each media with its rtpmap and control); the
// Content-Length always counts the SDP's bytes.
TEST_F(RtspTest, DescribeTextOfEachMode) {
  const std::string head =
      "v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\ni=Live media broadcasting "
      "over RTP or UDP\r\n";
  const std::string attributes =
      "t=0 0\r\na=range:npt=0-0\r\na=tool:Nimbusrelayer/0.1.2.0\r\na=type:broadcast\r\n"
      "a=control:*\r\n";
  struct Case {
    const char* mode;
    uint32_t streamType, proto;
    Service kind;
    uint8_t audioType;
    const char* address;
    const char* port;
    uint32_t ttl;
    std::string media;  // from the connection line on, attributes between
  } cases[] = {
      {"TS over UDP", 1, 0, Service::kAudioVideo, 3, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=video 5000 udp 33\r\na=control:trackID=1\r\n"},
      {"TS over RTP", 1, 1, Service::kAudioVideo, 6, "239.9.8.7", "6000", 9,
       "c=IN IP4 239.9.8.7/9\r\n|m=video 6000 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"
       "a=control:trackID=1\r\n"},
      {"ES over RTP, MPEG audio", 0, 1, Service::kAudioVideo, 3, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n"
       "a=control:trackID=1\r\nm=video 5002 RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n"
       "a=control:trackID=2\r\n"},
      {"ES over RTP, AC-3", 0, 1, Service::kAudioVideo, 6, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 ac3/48000\r\n"
       "a=control:trackID=1\r\nm=video 5002 RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n"
       "a=control:trackID=2\r\n"},
      {"ES over RTP, video only", 0, 1, Service::kVideoOnly, 0, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n"
       "a=control:trackID=1\r\nm=video 5002 RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n"
       "a=control:trackID=2\r\n"},
      {"ES over RTP, audio only", 0, 1, Service::kAudioOnly, 4, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n"
       "a=control:trackID=1\r\n"},
      {"ES over UDP, audio only", 0, 0, Service::kAudioOnly, 3, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 udp 14\r\na=control:trackID=1\r\n"},
      {"ES over UDP", 0, 0, Service::kAudioVideo, 3, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\n|m=audio 5000 udp 14\r\na=control:trackID=1\r\n"
       "m=video 5002 udp 32\r\na=control:trackID=2\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    Settings.mcStreamType.Store(tc.streamType);
    Settings.mcProto.Store(tc.proto);
    Settings.mcTTL.Store(tc.ttl);
    Settings.Set(TextKey::UDPAddress, tc.address);
    Settings.Set(TextKey::UDPPort, tc.port);
    ServiceKind.Store(tc.kind);
    AudioStreamType.Store(tc.audioType);
    GiveRtspSessionForTest(7, Peer());
    const std::string reply = Exchange("DESCRIBE / RTSP/1.0\r\nCSeq: 1\r\nSession: 7\r\n\r\n");
    const size_t blank = reply.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string sdp = reply.substr(blank + 4);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(sdp.size()) + "\r\n"),
              std::string::npos);
    std::string expected = tc.media;
    expected.replace(expected.find('|'), 1, attributes);
    EXPECT_EQ(sdp, head + expected);
  }
  AudioStreamType.Store(0);
}

// SETUP names the port of the track asked for: the video track of the
// elementary streams has the port two above. Plain UDP is raw datagrams.
TEST_F(RtspTest, SetupAnswersEachTrackWithItsPort) {
  struct Case {
    uint32_t streamType, proto;
    const char* url;
    const char* transport;
  } cases[] = {
      {0, 1, "rtsp://127.0.0.1:8000/live/trackID=1",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      {0, 1, "rtsp://127.0.0.1:8000/live/trackID=2",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5002"},
      {0, 1, "rtsp://127.0.0.1:8000/trackID=2",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5002"},
      {0, 1, "trackID=2", "RTP/AVP;multicast;destination=235.1.1.1;port=5002"},
      // Only the last segment names the track.
      {0, 1, "rtsp://127.0.0.1:8000/trackID=2/x",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      {0, 1, "rtsp://127.0.0.1:8000/live", "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      {0, 1, "rtsp://127.0.0.1:8000/live/trackID=22",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      {1, 1, "rtsp://127.0.0.1:8000/live/trackID=1",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      // A transport stream has one track.
      {1, 1, "rtsp://127.0.0.1:8000/live/trackID=2",
       "RTP/AVP;multicast;destination=235.1.1.1;port=5000"},
      {1, 0, "rtsp://127.0.0.1:8000/live/trackID=1",
       "RAW/RAW/UDP;multicast;destination=235.1.1.1;port=5000"},
      {0, 0, "rtsp://127.0.0.1:8000/live/trackID=2",
       "RAW/RAW/UDP;multicast;destination=235.1.1.1;port=5002"},
  };
  GiveRtspSessionForTest(5, Peer());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Settings.mcStreamType.Store(tc.streamType);
    Settings.mcProto.Store(tc.proto);
    EXPECT_EQ(
        Exchange(std::string("SETUP ") + tc.url +
                 " RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;multicast\r\nSession: 5\r\n\r\n"),
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nTransport: " + std::string(tc.transport) +
            ";ttl=1\r\nSession: 5;timeout=60\r\n" + kServer + "\r\n");
  }
}

// The id in a reply's Session line; 0 when it has none.
uint32_t SessionIn(const std::string& reply) {
  const size_t at = reply.find("\r\nSession: ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(reply.substr(at + 11)));
}

std::string NotFound(int cseq) {
  return "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) +
         "\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n";
}

// Session ids are the server's: a request without one is given a new random
// id, one that names an id it was given gets it back, and one that names any
// other (never given, given to another address, or torn down) is refused and
// changes nothing.
TEST_F(RtspTest, SessionsAreTheServersOwnAndBoundToThePeer) {
  const uint32_t first = SessionIn(Exchange("PAUSE / RTSP/1.0\r\n\r\n"));
  const uint32_t second = SessionIn(Exchange("PAUSE / RTSP/1.0\r\n\r\n"));
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  GiveRtspSessionForTest(1234, Peer());
  GiveRtspSessionForTest(77, htonl(0x7F000002));  // 127.0.0.2's
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {"PAUSE / RTSP/1.0\r\nCSeq: 2\r\nSession: 1234\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 1234;timeout=60\r\n" + std::string(kServer) +
           "\r\n"},
      {"PAUSE / RTSP/1.0\r\nCSeq: 3\r\nSession: 999\r\n\r\n", NotFound(3)},
      {"PLAY / RTSP/1.0\r\nCSeq: 4\r\nSession: 77\r\n\r\n", NotFound(4)},
      {"TEARDOWN / RTSP/1.0\r\nCSeq: 5\r\nSession: 77\r\n\r\n", NotFound(5)},
      {"OPTIONS / RTSP/1.0\r\nCSeq: 6\r\nSession: 0\r\n\r\n", NotFound(6)},
      // A TEARDOWN must say which session it ends.
      {"TEARDOWN / RTSP/1.0\r\nCSeq: 7\r\n\r\n", NotFound(7)},
      // TEARDOWN carries no Session line, CSeq 0 when absent.
      {"TEARDOWN / RTSP/1.0\r\nSession: 1234\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 0\r\n" + std::string(kServer) + "\r\n"},
      {"PAUSE / RTSP/1.0\r\nCSeq: 8\r\nSession: 1234\r\n\r\n", NotFound(8)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(Exchange(tc.request), tc.reply);
  }
  EXPECT_EQ(RtspPlayCount.Load(), 0);
  EXPECT_EQ(BroadcastActive.Load(), 0u);
}

// A connection keeps the session it was given for its requests without a
// Session header, and holds one session: once it plays, naming another is
// refused.
TEST_F(RtspTest, OneSessionPerConnection) {
  RtspLink link{Peer(), 0};
  const uint32_t own = SessionIn(Exchange("OPTIONS / RTSP/1.0\r\nCSeq: 1\r\n\r\n", &link));
  ASSERT_NE(own, 0u);
  EXPECT_EQ(SessionIn(Exchange("SETUP / RTSP/1.0\r\nCSeq: 2\r\n\r\n", &link)), own);
  // Many ids given to others meanwhile do not make its own unknown to it.
  for (uint32_t id = 1000; id < 1300; ++id) GiveRtspSessionForTest(id, Peer());
  EXPECT_EQ(
      SessionIn(Exchange(
          "PLAY / RTSP/1.0\r\nCSeq: 3\r\nSession: " + std::to_string(own) + "\r\n\r\n", &link)),
      own);
  EXPECT_EQ(RtspPlayCount.Load(), 1);
  GiveRtspSessionForTest(55, Peer());
  EXPECT_EQ(Exchange("PLAY / RTSP/1.0\r\nCSeq: 4\r\nSession: 55\r\n\r\n", &link), NotFound(4));
  EXPECT_EQ(RtspPlayCount.Load(), 1);
  // Another connection of the same peer may name the playing session.
  EXPECT_EQ(SessionIn(Exchange("GET_PARAMETER / RTSP/1.0\r\nSession: " + std::to_string(own) +
                               "\r\n\r\n")),
            own);
  Exchange("TEARDOWN / RTSP/1.0\r\nSession: " + std::to_string(own) + "\r\n\r\n", &link);
  EXPECT_EQ(RtspPlayCount.Load(), 0);
  EXPECT_EQ(BroadcastActive.Load(), 0u);
}

// SETUP answers with the multicast transport whenever the client offers a
// multicast one or names none; a client that offers only others is told
// that its transport is not supported, so that it can ask again.
TEST_F(RtspTest, SetupRefusesOnlyTransportsWithoutMulticast) {
  const std::string multicast =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: "
      "RAW/RAW/UDP;multicast;destination=235.1.1.1;port=5000;ttl=1\r\nSession: "
      "9;timeout=60\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n";
  const std::string unsupported =
      "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n";
  struct Case {
    const char* transportLines;  // header lines of the request
    const std::string& reply;
  } cases[] = {
      {"", multicast},
      {"Transport: RTP/AVP/UDP;multicast\r\n", multicast},
      {"Transport: RAW/RAW/UDP;multicast\r\n", multicast},
      {"Transport: RTP/AVP;multicast;port=5000-5001\r\n", multicast},
      {"Transport:RTP/AVP;MultiCast\r\n", multicast},
      {"Transport: RTP/AVP;unicast;client_port=4588-4589, RTP/AVP;multicast\r\n", multicast},
      // Another header's value, or a transport parameter that only contains
      // the word, is no offer.
      {"Transport: RTP/AVP/UDP;unicast;client_port=16572-16573\r\n", unsupported},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", unsupported},
      {"Transport: RTP/AVP;unicast;x-multicast-ok\r\n", unsupported},
      {"Transport:\r\n", unsupported},
      {"Transport: RTP/AVP;unicast\r\nX-Note: multicast\r\n", unsupported},
      // Header names match case included, as for the other headers.
      {"transport: RTP/AVP;unicast\r\n", multicast},
  };
  GiveRtspSessionForTest(9, Peer());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.transportLines);
    EXPECT_EQ(Exchange(std::string("SETUP rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 3\r\n") +
                       tc.transportLines + "Session: 9\r\n\r\n"),
              tc.reply);
  }
}

class PlayCountTest : public RtspTestBase {};

// PLAY and TEARDOWN against the real broadcast control: the count starts
// the broadcast at 1 and stops it at 0, never goes below 0, and each step
// holds when many connections carry them at once.
TEST_F(PlayCountTest, StartsAndStopsTheBroadcast) {
  // Each PLAY without a Session header comes on a new connection: a new
  // session. Its id ends it.
  const auto play = [] { return SessionIn(Exchange("PLAY / RTSP/1.0\r\n\r\n")); };
  const auto teardown = [](uint32_t id) {
    return Exchange("TEARDOWN / RTSP/1.0\r\nSession: " + std::to_string(id) + "\r\n\r\n");
  };
  struct Step {
    const char* method;
    int session;  // index into ids; a PLAY fills it
    int32_t count;
    uint32_t active;
  } steps[] = {
      {"TEARDOWN", 0, 0, 0},  // nothing counted: nothing changes
      {"PLAY", 0, 1, 1},     {"PLAY", 1, 2, 1}, {"TEARDOWN", 0, 1, 1}, {"TEARDOWN", 1, 0, 0},
      {"TEARDOWN", 1, 0, 0}, {"PLAY", 2, 1, 1}, {"TEARDOWN", 2, 0, 0},
  };
  uint32_t ids[3] = {12345, 0, 0};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + std::to_string(step.session));
    if (std::string(step.method) == "PLAY")
      ids[step.session] = play();
    else
      teardown(ids[step.session]);
    EXPECT_EQ(RtspPlayCount.Load(), step.count);
    EXPECT_EQ(BroadcastActive.Load(), step.active);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) teardown(play());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(RtspPlayCount.Load(), 0);
  EXPECT_EQ(BroadcastActive.Load(), 0u);
  EXPECT_EQ(ConsumerCount.Load(), 0);

  // A broadcast started elsewhere stays on through PLAY and TEARDOWN only
  // while AlwaysBroadcast holds it.
  Settings.AlwaysBroadcast.Store(1);
  ToggleBroadcast();
  ASSERT_EQ(BroadcastActive.Load(), 1u);
  teardown(play());
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  Settings.AlwaysBroadcast.Store(0);
  ToggleBroadcast();
}

class RtspSessionTest : public RtspTestBase {
 protected:
  static std::string Request(const char* method, const char* session) {
    return Exchange(std::string(method) + " rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 2\r\n" +
                    (session ? std::string("Session: ") + session + "\r\n" : std::string()) +
                    "\r\n");
  }
  // Polls until the broadcast is off, for at most the deadline.
  static bool StopsWithin(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (BroadcastActive.Load() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// A session counts once however often it plays; its own TEARDOWN ends it,
// and a TEARDOWN naming another session changes nothing.
TEST_F(RtspSessionTest, EachSessionHoldsOnePlay) {
  struct Step {
    const char* method;
    const char* session;
    const char* status;
    int32_t count;
    uint32_t active;
  } steps[] = {
      {"PLAY", "11", "200 OK", 1, 1},
      {"PLAY", "11", "200 OK", 1, 1},
      {"PAUSE", "11", "200 OK", 1, 1},
      {"PLAY", "11", "200 OK", 1, 1},
      {"PLAY", "22", "200 OK", 2, 1},
      {"TEARDOWN", "33", "454 Session Not Found", 2, 1},
      {"TEARDOWN", nullptr, "454 Session Not Found", 2, 1},
      {"TEARDOWN", "11", "200 OK", 1, 1},
      {"TEARDOWN", "11", "454 Session Not Found", 1, 1},
      {"GET_PARAMETER", "22", "200 OK", 1, 1},
      {"TEARDOWN", "22", "200 OK", 0, 0},
      {"TEARDOWN", nullptr, "454 Session Not Found", 0, 0},
      {"PLAY", "44", "200 OK", 1, 1},
      {"TEARDOWN", "44", "200 OK", 0, 0},
  };
  for (const char* id : {"11", "22", "44"}) GiveRtspSessionForTest(std::stoul(id), Peer());
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + (step.session ? step.session : "-"));
    const std::string reply = Request(step.method, step.session);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), std::string("RTSP/1.0 ") + step.status);
    EXPECT_EQ(RtspPlayCount.Load(), step.count);
    EXPECT_EQ(BroadcastActive.Load(), step.active);
  }
}

// A session that sends nothing within the time-out counts as torn down: the
// broadcast it held stops. Requests that name it keep it alive.
TEST_F(RtspSessionTest, SilentSessionExpiresAndStopsTheBroadcast) {
  SetRtspSessionTimeoutForTest(300000);
  for (uint32_t id : {77, 78, 79}) GiveRtspSessionForTest(id, Peer());
  Request("PLAY", "77");
  ASSERT_EQ(BroadcastActive.Load(), 1u);
  // Keep-alives for longer than the time-out: the broadcast stays.
  for (const char* method : {"OPTIONS", "GET_PARAMETER", "OPTIONS", "GET_PARAMETER"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_NE(Request(method, "77").find("\r\nSession: 77;timeout=60\r\n"), std::string::npos);
    EXPECT_EQ(BroadcastActive.Load(), 1u) << method;
  }
  EXPECT_EQ(RtspSessionCountForTest(), 1);
  // Requests of other sessions do not keep this one alive.
  const auto silentSince = std::chrono::steady_clock::now();
  Request("OPTIONS", "78");
  EXPECT_TRUE(StopsWithin(std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - silentSince, std::chrono::milliseconds(250));
  EXPECT_EQ(RtspPlayCount.Load(), 0);
  EXPECT_EQ(ConsumerCount.Load(), 0);
  EXPECT_EQ(RtspSessionCountForTest(), 0);
  // Its late TEARDOWN finds no session and changes nothing; a new PLAY
  // starts again.
  EXPECT_EQ(Request("TEARDOWN", "77"), NotFound(2));
  EXPECT_EQ(BroadcastActive.Load(), 0u);
  Request("PLAY", "79");
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  EXPECT_TRUE(StopsWithin(std::chrono::seconds(10)));
}

// Of two sessions, the one that goes silent expires alone.
TEST_F(RtspSessionTest, OnlyTheSilentSessionExpires) {
  SetRtspSessionTimeoutForTest(300000);
  for (uint32_t id : {1, 2, 3, 4}) GiveRtspSessionForTest(id, Peer());
  Request("PLAY", "1");
  Request("PLAY", "2");
  ASSERT_EQ(RtspPlayCount.Load(), 2);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RtspPlayCount.Load() == 2 && std::chrono::steady_clock::now() < end) {
    Request("GET_PARAMETER", "2");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(RtspPlayCount.Load(), 1);
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  EXPECT_TRUE(RtspExpiryThreadRunningForTest());
  Request("TEARDOWN", "2");
  EXPECT_EQ(BroadcastActive.Load(), 0u);
  // With no session left the expiry thread ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RtspExpiryThreadRunningForTest() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(RtspExpiryThreadRunningForTest());
  Request("PLAY", "3");
  EXPECT_TRUE(RtspExpiryThreadRunningForTest());
  CloseRtspSessions();
  EXPECT_FALSE(RtspExpiryThreadRunningForTest());
  // After a close a new play starts it again.
  Request("PLAY", "4");
  EXPECT_TRUE(RtspExpiryThreadRunningForTest());
}

// The table is bounded: a PLAY of a new session beyond its room is refused
// with 453, and no playing session is pushed out.
TEST_F(RtspSessionTest, FullTableRefusesNewPlays) {
  for (int i = 1; i <= 100; ++i) GiveRtspSessionForTest(i, Peer());
  for (int i = 1; i <= 100; ++i) {
    const std::string reply = Request("PLAY", std::to_string(i).c_str());
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")),
              i <= 64 ? "RTSP/1.0 200 OK" : "RTSP/1.0 453 Not Enough Bandwidth")
        << i;
  }
  EXPECT_EQ(RtspSessionCountForTest(), 64);
  EXPECT_EQ(RtspPlayCount.Load(), 64);
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  // The refused ones hold nothing: their TEARDOWN changes no count.
  for (int i = 65; i <= 100; ++i) Request("TEARDOWN", std::to_string(i).c_str());
  EXPECT_EQ(RtspPlayCount.Load(), 64);
  // The first one still plays and is kept alive.
  EXPECT_EQ(Request("GET_PARAMETER", "1").substr(0, 15), "RTSP/1.0 200 OK");
  for (int i = 1; i <= 64; ++i) Request("TEARDOWN", std::to_string(i).c_str());
  EXPECT_EQ(RtspPlayCount.Load(), 0);
  EXPECT_EQ(BroadcastActive.Load(), 0u);
}

}  // namespace
}  // namespace nimbus
