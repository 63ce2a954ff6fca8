#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "fakes/fake_host.h"
#include "plugin/state.h"
#include "stream/sender.h"

namespace nimbus {
namespace {

using testing::Exchange;

class RtspTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    RtspPlayCount.Store(0);
  }
  void TearDown() override {
    Settings.Reset();
    ServiceKind.Store(96);
    RtspPlayCount.Store(0);
  }
};

class RtspTest : public RtspTestBase {};

TEST_F(RtspTest, RepliesByteForByte) {
  const std::string headers = " rtsp://127.0.0.1:8000/live RTSP/1.0\r\nCSeq: 3\r\nSession: 42\r\n\r\n";
  struct Case {
    const char* method;
    std::string reply;
  } cases[] = {
      {"OPTIONS",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42\r\nServer: Nimbusrelayer/0.1.2.0\r\nPublic: "
       "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {"SETUP",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: "
       "UDP;multicast;destination=235.1.1.1;port=5000;ttl=1\r\nSession: 42\r\nServer: "
       "Nimbusrelayer/0.1.2.0\r\n\r\n"},
      {"PAUSE", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n"},
      {"DESCRIBE",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nSession: 42\r\n"
       "Content-Length: 215\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n"
       "v=0\r\no=- 42 3 IN IP4 127.0.0.1\r\ns=Nimbusrelayer session\r\ni=Live media broadcasting "
       "over RTP or UDP\r\nt=0 0\r\na=range:npt=0-0\r\na=tool:Nimbusrelayer/0.1.2.0\r\n"
       "a=type:broadcast\r\nc=IN IP4 235.1.1.1/1\r\nm=video 5000 UDP 33\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    EXPECT_EQ(Exchange(tc.method + headers), tc.reply);
  }
}

// The SDP media lines by stream type, service and transport; the
// Content-Length always counts the SDP's bytes.
TEST_F(RtspTest, DescribeMediaLines) {
  struct Case {
    uint32_t streamType, proto;
    uint8_t kind;
    const char* address;
    const char* port;
    uint32_t ttl;
    std::string tail;  // from the connection line on
  } cases[] = {
      {1, 0, 33, "235.1.1.1", "5000", 1, "c=IN IP4 235.1.1.1/1\r\nm=video 5000 UDP 33\r\n"},
      {1, 1, 33, "239.9.8.7", "6000", 9, "c=IN IP4 239.9.8.7/9\r\nm=video 6000 RTP/AVP 33\r\n"},
      {0, 1, 33, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\nm=audio 5000 RTP/AVP 14\r\nm=video 5002 RTP/AVP 32\r\n"},
      {0, 1, 32, "235.1.1.1", "5000", 1,
       "c=IN IP4 235.1.1.1/1\r\nm=audio 5000 RTP/AVP 14\r\nm=video 5002 RTP/AVP 32\r\n"},
      {0, 0, 14, "235.1.1.1", "5000", 1, "c=IN IP4 235.1.1.1/1\r\nm=audio 5000 UDP 14\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tail);
    Settings.mcStreamType.Store(tc.streamType);
    Settings.mcProto.Store(tc.proto);
    Settings.mcTTL.Store(tc.ttl);
    Settings.Set(TextKey::UDPAddress, tc.address);
    Settings.Set(TextKey::UDPPort, tc.port);
    ServiceKind.Store(tc.kind);
    const std::string reply = Exchange("DESCRIBE / RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    const size_t blank = reply.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string sdp = reply.substr(blank + 4);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(sdp.size()) + "\r\n"),
              std::string::npos);
    ASSERT_GE(sdp.size(), tc.tail.size());
    EXPECT_EQ(sdp.substr(sdp.find("c=IN")), tc.tail);
  }
}

TEST_F(RtspTest, SessionFromTheHeaderElseFromTheClock) {
  const std::string withHeader = Exchange("PAUSE / RTSP/1.0\r\nSession: 1234\r\n\r\n");
  EXPECT_NE(withHeader.find("\r\nSession: 1234\r\n"), std::string::npos);
  // TEARDOWN carries no Session line, CSeq 0 when absent.
  EXPECT_EQ(Exchange("TEARDOWN / RTSP/1.0\r\nSession: 1234\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 0\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n");
}

// SETUP answers with the multicast transport whenever the client offers a
// multicast one or names none; a client that offers only others is told
// that its transport is not supported, so that it can ask again.
TEST_F(RtspTest, SetupRefusesOnlyTransportsWithoutMulticast) {
  const std::string multicast =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: "
      "UDP;multicast;destination=235.1.1.1;port=5000;ttl=1\r\nSession: 9\r\nServer: "
      "Nimbusrelayer/0.1.2.0\r\n\r\n";
  const std::string unsupported =
      "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nServer: Nimbusrelayer/0.1.2.0\r\n\r\n";
  struct Case {
    const char* transportLines;  // header lines of the request
    const std::string& reply;
  } cases[] = {
      {"", multicast},
      {"Transport: RTP/AVP/UDP;multicast\r\n", multicast},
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
  const auto play = [] { Exchange("PLAY / RTSP/1.0\r\n\r\n"); };
  const auto teardown = [] { Exchange("TEARDOWN / RTSP/1.0\r\n\r\n"); };
  struct Step {
    const char* method;
    int32_t count;
    uint32_t active;
  } steps[] = {
      {"TEARDOWN", 0, 0},  // nothing counted: nothing changes
      {"PLAY", 1, 1},     {"PLAY", 2, 1},     {"TEARDOWN", 1, 1}, {"TEARDOWN", 0, 0},
      {"TEARDOWN", 0, 0}, {"PLAY", 1, 1},     {"TEARDOWN", 0, 0},
  };
  for (const Step& step : steps) {
    Exchange(std::string(step.method) + " / RTSP/1.0\r\n\r\n");
    EXPECT_EQ(RtspPlayCount.Load(), step.count);
    EXPECT_EQ(BroadcastActive.Load(), step.active);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        play();
        teardown();
      }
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
  play();
  teardown();
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  Settings.AlwaysBroadcast.Store(0);
  ToggleBroadcast();
}

}  // namespace
}  // namespace nimbus
