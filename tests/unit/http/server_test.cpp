#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "fakes/fake_host.h"
#include "fakes/loopback.h"
#include "http/http_server.h"
#include "http/rtsp_sessions_test_hook.h"
#include "platform/clock.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

using fakehost::Connect;
using fakehost::FreePort;

// Reads until the server closes, at most `timeoutMs` in all; "<timeout>"
// when it does not close in time.
std::string ReadAll(int s, int timeoutMs = 5000) {
  std::string out;
  const uint64_t deadline = platform::MonotonicMicroseconds() + timeoutMs * 1000ull;
  for (;;) {
    const int64_t left = static_cast<int64_t>(deadline - platform::MonotonicMicroseconds());
    pollfd p{s, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0) return "<timeout>";
    char chunk[4096];
    ssize_t n = read(s, chunk, sizeof chunk);
    if (n <= 0) return out;
    out.append(chunk, n);
  }
}

// Reads until `count` bytes have arrived, the server closes, or the deadline
// passes; returns what arrived.
std::string ReadCount(int s, size_t count, int timeoutMs = 5000) {
  std::string out;
  const uint64_t deadline = platform::MonotonicMicroseconds() + timeoutMs * 1000ull;
  while (out.size() < count) {
    const int64_t left = static_cast<int64_t>(deadline - platform::MonotonicMicroseconds());
    pollfd p{s, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0) break;
    char chunk[4096];
    ssize_t n = read(s, chunk, std::min(sizeof chunk, count - out.size()));
    if (n <= 0) break;
    out.append(chunk, n);
  }
  return out;
}

// The loopback address the test's connections come from.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// An RTSP request with a fixed Session (given to the loopback address by the
// fixture), so that its reply is known.
std::string Rtsp(const char* method, int cseq) {
  return std::string(method) + " rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nSession: 5\r\n\r\n";
}

// The reply to a request as it would be alone on a connection from loopback.
std::string Alone(const std::string& request) {
  RtspLink link{kLoopback, 0};
  return testing::Exchange(request, &link);
}

void SendText(int s, const std::string& text) {
  ASSERT_EQ(send(s, text.data(), text.size(), 0), (ssize_t)text.size());
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    ForgetRtspSessionsForTest();
    GiveRtspSessionForTest(5, kLoopback);
    port_ = FreePort();
    Settings.HTTP_PORT.Store(port_);
  }
  void TearDown() override {
    Settings.EnableHTTP.Store(0);
    CloseHttpServer();
    ForgetRtspSessionsForTest();
    Settings.HTTP_PORT.Store(8000);
  }
  void Start() {
    Settings.EnableHTTP.Store(1);
    ApplyHttpServer();
  }
  void Stop() {
    Settings.EnableHTTP.Store(0);
    ApplyHttpServer();
  }
  uint16_t port_ = 0;
};

const char k404NoHost[] = "'http:///nothing' not found";

// Whether nothing arrives within the time.
bool QuietFor(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

// A request is read until the empty line that ends its headers, however it
// is cut into segments, also inside its method word; then it is answered as
// a whole. One that the client ends with its half of the connection and no
// empty line is answered as it stands; one that fills the room is answered
// at its 4,096th byte.
TEST_F(ServerTest, RequestIsReadUntilTheEndOfItsHeaders) {
  Start();
  const std::string options = Alone(Rtsp("OPTIONS", 1));
  struct Case {
    const char* label;
    std::vector<std::string> segments;
    const char* replyStart;
  } cases[] = {
      {"headers in a second segment",
       {"GET /nothing HTTP/1.0\r\n", "Host: late\r\n\r\n"},
       "HTTP/1.0 404 Not Found\r\n\r\n<html><title>Error 404 Not Found</title><H2>Error 404 - "
       "URL 'http://late/nothing'"},
      {"cut in the method word", {"OPTI", Rtsp("OPTIONS", 1).substr(4)}, options.c_str()},
      {"one byte a segment",
       {"G", "E", "T", " ", "/", "x", "\r", "\n", "\r", "\n"},
       "HTTP/1.0 404 Not Found\r\n"},
      {"bare line feeds", {"GET /x HTTP/1.0\n", "\n"}, "HTTP/1.0 404 Not Found\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    const int c = Connect(port_);
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < tc.segments.size(); ++i) {
      SendText(c, tc.segments[i]);
      // Nothing is answered before the request is whole.
      if (i + 1 < tc.segments.size()) {
        EXPECT_TRUE(QuietFor(c, 20)) << i;
      }
    }
    const std::string start = tc.replyStart;
    EXPECT_EQ(ReadCount(c, start.size()), start);
    close(c);
  }

  // Ended by the client's half-close.
  int c = Connect(port_);
  ASSERT_GE(c, 0);
  SendText(c, "GET /nothing HTTP/1.0\r\n");
  shutdown(c, SHUT_WR);
  EXPECT_NE(ReadAll(c).find(k404NoHost), std::string::npos);
  close(c);

  // 4,096 bytes with no empty line: a request as it stands.
  c = Connect(port_);
  ASSERT_GE(c, 0);
  std::string full = "GET /nothing HTTP/1.0\r\n";
  while (full.size() < 4096) full += "X-Fill: 0123456789abcdef\r\n";
  SendText(c, full.substr(0, 4096));
  EXPECT_NE(ReadAll(c).find(k404NoHost), std::string::npos);
  close(c);

  // A client that closes without sending gets nothing.
  c = Connect(port_);
  ASSERT_GE(c, 0);
  shutdown(c, SHUT_WR);
  EXPECT_EQ(ReadAll(c), "");
  close(c);
}

// Pipelined RTSP requests, many more than one receive holds, are answered
// each in its turn, whatever byte the receive boundaries fall on.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  const int c = Connect(port_);
  ASSERT_GE(c, 0);
  std::string all, expected;
  for (int i = 1; i <= 300; ++i) {
    all += Rtsp("OPTIONS", i);
    expected += Alone(Rtsp("OPTIONS", i));
  }
  std::thread sender([&] { SendText(c, all); });
  EXPECT_EQ(ReadCount(c, expected.size(), 10000), expected);
  sender.join();
  close(c);
}

TEST_F(ServerTest, SimultaneousClientsEachGetTheirOwnReply) {
  Start();
  constexpr int kClients = 8;
  int sockets[kClients];
  for (int i = 0; i < kClients; ++i) ASSERT_GE(sockets[i] = Connect(port_), 0);
  for (int i = 0; i < kClients; ++i)
    SendText(sockets[i], "GET /n" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  for (int i = 0; i < kClients; ++i) {
    std::string reply = ReadAll(sockets[i]);
    EXPECT_NE(reply.find("'http:///n" + std::to_string(i) + "' not found"), std::string::npos)
        << reply;
    close(sockets[i]);
  }
}

TEST_F(ServerTest, BusyPortLeavesTheServerStoppedUntilTheNextStart) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  Start();
  close(holder);
  // Nobody listens now: the server did not start on the busy port.
  EXPECT_EQ(Connect(port_), -1);

  // A stop of a server that is not running changes nothing; the next start
  // takes the port that is free now.
  Stop();
  Start();
  int c = Connect(port_);
  ASSERT_GE(c, 0);
  SendText(c, "GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_NE(ReadAll(c).find(k404NoHost), std::string::npos);
  close(c);
}

TEST_F(ServerTest, StopAndStartOnANewPort) {
  Start();
  Stop();
  EXPECT_EQ(Connect(port_), -1);
  const uint16_t second = FreePort();
  Settings.HTTP_PORT.Store(second);
  Start();
  int c = Connect(second);
  ASSERT_GE(c, 0);
  SendText(c, "GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_NE(ReadAll(c).find(k404NoHost), std::string::npos);
  close(c);
}

// RTSP clients send all their requests on one connection: each one is
// answered there as it would be alone, until a request that is not RTSP is
// answered and the connection closes.
TEST_F(ServerTest, RtspConnectionCarriesRequestsUntilAnHttpOne) {
  Start();
  int c = Connect(port_);
  ASSERT_GE(c, 0);
  struct Step {
    const char* label;
    std::string send;
    std::string reply;  // the replies of the requests sent, each as if alone
  } steps[] = {
      {"OPTIONS", Rtsp("OPTIONS", 1), Alone(Rtsp("OPTIONS", 1))},
      {"DESCRIBE", Rtsp("DESCRIBE", 2), Alone(Rtsp("DESCRIBE", 2))},
      {"two in one segment", Rtsp("SETUP", 3) + Rtsp("PAUSE", 4),
       Alone(Rtsp("SETUP", 3)) + Alone(Rtsp("PAUSE", 4))},
      // The keep-alive of a playing client keeps the connection too.
      {"GET_PARAMETER", Rtsp("GET_PARAMETER", 5), Alone(Rtsp("GET_PARAMETER", 5))},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_FALSE(step.reply.empty());
    SendText(c, step.send);
    EXPECT_EQ(ReadCount(c, step.reply.size()), step.reply);
  }

  // A request cut after its first header is answered once the rest is in:
  // nothing comes back for the first part, and the Session of the second
  // part is in the reply.
  const std::string split = Rtsp("PAUSE", 6);
  const size_t cut = split.find("Session");
  SendText(c, split.substr(0, cut));
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a reply to half a request";
  SendText(c, split.substr(cut));
  const std::string splitReply = Alone(split);
  EXPECT_EQ(ReadCount(c, splitReply.size()), splitReply);

  // An HTTP request on the same connection is answered and closes it.
  SendText(c, "GET /nothing HTTP/1.0\r\n\r\n");
  const std::string reply = ReadAll(c);
  EXPECT_EQ(reply.find("HTTP/1.0 404 Not Found\r\n"), 0u) << reply;
  close(c);
}

// A stop of the server ends RTSP connections that wait for their next
// request (also in the middle of one) at once.
TEST_F(ServerTest, StopEndsWaitingRtspConnections) {
  Start();
  int kept = Connect(port_);
  int half = Connect(port_);
  ASSERT_GE(kept, 0);
  ASSERT_GE(half, 0);
  const std::string options = Alone(Rtsp("OPTIONS", 1));
  SendText(kept, Rtsp("OPTIONS", 1));
  ASSERT_EQ(ReadCount(kept, options.size()), options);
  SendText(half, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n");

  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_EQ(ReadAll(kept, 1000), "");
  EXPECT_EQ(ReadAll(half, 1000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  close(kept);
  close(half);
}

// Shutdown ends connections that are still waiting for their request and
// joins their threads.
TEST_F(ServerTest, CloseEndsIdleConnections) {
  Start();
  int idle[3];
  for (int& s : idle) ASSERT_GE(s = Connect(port_), 0);
  // The server has taken them when a later request has been answered.
  int c = Connect(port_);
  ASSERT_GE(c, 0);
  SendText(c, "GET /nothing HTTP/1.0\r\n\r\n");
  ASSERT_NE(ReadAll(c).find(k404NoHost), std::string::npos);
  close(c);
  // And one kept open after an RTSP reply.
  int kept = Connect(port_);
  ASSERT_GE(kept, 0);
  const std::string options = Alone(Rtsp("OPTIONS", 1));
  SendText(kept, Rtsp("OPTIONS", 1));
  ASSERT_EQ(ReadCount(kept, options.size()), options);

  Settings.EnableHTTP.Store(0);
  const auto start = std::chrono::steady_clock::now();
  CloseHttpServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int s : idle) {
    EXPECT_EQ(ReadAll(s, 1000), "");
    close(s);
  }
  EXPECT_EQ(ReadAll(kept, 1000), "");
  close(kept);
  EXPECT_EQ(Connect(port_), -1);
}

}  // namespace
}  // namespace nimbus
