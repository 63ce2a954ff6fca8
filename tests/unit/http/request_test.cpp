#include "http/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "exchange.h"
#include "fakes/fake_host.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

using testing::Exchange;

constexpr uint32_t kClock = 777;

struct ParseCase {
  const char* label;
  std::string text;
  std::string method, url, protocol, host;
  uint32_t cseq, session;
};

TEST(ParseRequest, RequestLineAndHeaders) {
  const std::vector<ParseCase> cases = {
      {"full request", "GET /a HTTP/1.0\r\nHost: box:8000\r\nCSeq: 4\r\nSession: 99\r\n\r\n", "GET",
       "/a", "HTTP/1.0", "box:8000", 4, 99},
      {"no headers keep their defaults", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0,
       kClock},
      {"no blank after the colon", "OPTIONS * RTSP/1.0\r\nCSeq:12\r\n\r\n", "OPTIONS", "*",
       "RTSP/1.0", "", 12, kClock},
      {"many blanks and a tab after the colon", "OPTIONS * RTSP/1.0\r\nCSeq:   \t13\r\n\r\n",
       "OPTIONS", "*", "RTSP/1.0", "", 13, kClock},
      {"names match case included", "OPTIONS * RTSP/1.0\r\ncseq: 5\r\nhost: x\r\nsession: 3\r\n",
       "OPTIONS", "*", "RTSP/1.0", "", 0, kClock},
      {"a later line overrides", "PLAY * RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "PLAY", "*",
       "RTSP/1.0", "", 2, kClock},
      {"an empty line is stepped over", "PLAY * RTSP/1.0\r\n\r\nCSeq: 8\r\n", "PLAY", "*",
       "RTSP/1.0", "", 8, kClock},
      // After a bare LF the next line is read from its second character.
      {"bare LF loses the next line's first byte", "PLAY * RTSP/1.0\nCSeq: 8\nXCSeq: 9\n", "PLAY",
       "*", "RTSP/1.0", "", 9, kClock},
      {"missing words stay empty", "GET", "GET", "", "", "", 0, kClock},
      {"empty text", "", "", "", "", "", 0, kClock},
      {"a sign is read like the C conversion", "PLAY * RTSP/1.0\r\nCSeq: -1\r\n", "PLAY", "*",
       "RTSP/1.0", "", 0xFFFFFFFFu, kClock},
      {"numbers wrap to 32 bits", "PLAY * RTSP/1.0\r\nSession: 4294967297\r\n", "PLAY", "*",
       "RTSP/1.0", "", 0, 1},
      {"a header with no number leaves the field", "PLAY * RTSP/1.0\r\nCSeq: x\r\n", "PLAY", "*",
       "RTSP/1.0", "", 0, kClock},
      {"a NUL ends the request line", std::string("GET\0/x HTTP/1.0\r\nCSeq: 3\r\n", 27), "GET", "",
       "", "", 3, kClock},
  };
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    Request r = ParseRequest(tc.text, kClock);
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.url, tc.url);
    EXPECT_EQ(r.protocol, tc.protocol);
    EXPECT_EQ(r.host, tc.host);
    EXPECT_EQ(r.cseq, tc.cseq);
    EXPECT_EQ(r.session, tc.session);
  }
}

// The scan never reads past the text it is given: a header cut by the end
// of the view is read only as far as the view goes.
TEST(ParseRequest, StopsAtTheEndOfTheReceivedBytes) {
  const std::string backing = "GET / HTTP/1.0\r\nCSeq: 1234";
  Request r = ParseRequest(std::string_view(backing).substr(0, backing.size() - 2), kClock);
  EXPECT_EQ(r.cseq, 12u);

  // 4096 bytes with no CR LF: one long line, the headers inside it unread
  // except at its start.
  std::string full = "GET /" + std::string(4096 - 5 - 9, 'a') + " CSeq: 77";
  ASSERT_EQ(full.size(), 4096u);
  r = ParseRequest(full, kClock);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.protocol, "CSeq:");
  EXPECT_EQ(r.cseq, 0u);
}

// Where the next request of a connection ends: after the empty line of its
// headers, whatever its method, so pipelined ones are taken one by one and a
// cut one (also inside its method word) waits for the rest; a full buffer
// without an empty line is taken whole.
TEST(NextRequestLength, EndsAtTheEmptyLineOfAnyRequest) {
  constexpr size_t kRoom = 64;
  using namespace std::string_literals;  // for NUL bytes inside the texts
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string play = "PLAY * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  struct Case {
    const char* label;
    std::string request;  // what the next request takes; empty: wait for more
    std::string rest;     // held after it
  } cases[] = {
      {"one whole request", options, ""},
      {"two in one segment: the first", options, play},
      {"a part of the next one after it", options, "PLA"},
      {"headers not ended yet: wait", "", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"},
      {"the method word alone: wait", "", "DESCRIBE"},
      {"a part word of a method: wait", "", "OPTI"},
      {"bare line feeds end it too", "PLAY * RTSP/1.0\nCSeq: 2\n\n", "X"},
      {"CR LF then a bare LF", "PLAY * RTSP/1.0\r\n\n", "X"},
      {"a full buffer without an empty line is taken whole",
       "SETUP /" + std::string(kRoom - 7, 'a'), ""},
      {"HTTP requests one by one", get, get},
      {"HTTP request cut: wait", "", "GET / HTTP/1.0\r\nHo"},
      {"other method", "ANNOUNCE * RTSP/1.0\r\n\r\n", "X"},
      // NUL bytes are bytes like any other here.
      {"NUL after the method", "PLAY\0 * RTSP/1.0\r\n\r\n"s, "X"},
      {"NUL inside the method", "PL\0AY * RTSP/1.0\r\n\r\n"s, "X"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(NextRequestLength(tc.request + tc.rest, kRoom), tc.request.size());
  }
}

// The framer gives the same requests however the bytes were cut into
// receives, steps over blank lines between them, and terminates each while
// it is out.
TEST(RequestFramer, SameRequestsWhateverTheCuts) {
  const std::string stream =
      "\r\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n\r\nPLAY * RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "GET / HTTP/1.0\r\nHost: x\r\n\r\nTEARDOWN * RTSP/1.0\r\n";
  const std::vector<std::string> whole = {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                                          "PLAY * RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                                          "GET / HTTP/1.0\r\nHost: x\r\n\r\n"};
  for (size_t step : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(step);
    RequestFramer framer;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      const std::string piece = stream.substr(at, step);
      ASSERT_LE(piece.size(), framer.SpaceLeft());
      std::memcpy(framer.Space(), piece.data(), piece.size());
      framer.Received(piece.size());
      for (std::string_view r; !(r = framer.Next()).empty(); framer.Done()) {
        EXPECT_EQ(r.data()[r.size()], '\0');
        got.emplace_back(r);
      }
    }
    EXPECT_EQ(got, whole);
    // The rest is a request only once the client has ended its side.
    EXPECT_EQ(framer.Next(true), "TEARDOWN * RTSP/1.0\r\n");
  }
  // A receive that fills the room is one request of 4,096 bytes.
  RequestFramer framer;
  std::memset(framer.Space(), 'a', framer.SpaceLeft());
  framer.Received(framer.SpaceLeft());
  EXPECT_EQ(framer.Next().size(), RequestFramer::kRoom);
  framer.Done();
  EXPECT_EQ(framer.Held(), 0u);
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    fakehost::SetChannels({{"Test_Card"}, {"Radio_Tone"}}, 0);
    RefreshChannelTable();
    // The stream route at its limit answers at once with its refusal, which
    // tells that a request reached it.
    HttpClientCount.Store(kMaxHttpClients);
    UseSubPluginEntries(nullptr);
  }
  void TearDown() override {
    HttpClientCount.Store(0);
    fakehost::SetChannels({}, 0);
    RefreshChannelTable();
  }
};

constexpr char kFrameset[] = "frameset rows='40,*'";
constexpr char kStatusPage[] = "NO SIGNAL";
constexpr char kListPage[] = "The compatible list of channels is not found";
constexpr char kStream[] = "HTTP/1.0 403 Forbidden\r\n";
constexpr char k404[] = "HTTP/1.0 404 Not Found\r\n";
constexpr char kHttp405[] = "HTTP/1.0 405 Method Not Allowed\r\n\r\n";
constexpr char kRtsp405[] =
    "RTSP/1.0 405 Method Not Allowed\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, "
    "PAUSE\r\n\r\n";
constexpr char kOptions[] = "RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: ";
constexpr char kPlaylist[] = "Content-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\n";

struct RouteCase {
  const char* request;
  const char* expected;  // a text that only that route's reply holds
};

TEST_F(RouteTest, RoutesInTableOrder) {
  const std::vector<RouteCase> cases = {
      {"GET / HTTP/1.0\r\n\r\n", kFrameset},
      {"GET\r\n\r\n", kFrameset},
      {"GET x HTTP/1.0\r\n\r\n", kFrameset},
      {"GET /set_ch.htm HTTP/1.0\r\n\r\n", kStatusPage},
      {"GET /set_ch.htm?chid=0 HTTP/1.0\r\n\r\n", kStatusPage},
      {"GET /list.htm HTTP/1.0\r\n\r\n", kListPage},
      {"GET /list.htmfoo HTTP/1.0\r\n\r\n", kListPage},
      {"GET xlist.htm HTTP/1.0\r\n\r\n", kListPage},
      {"GET /dvbcore.mpg HTTP/1.0\r\n\r\n", kStream},
      {"GET /dvbcore.mpa HTTP/1.0\r\n\r\n", kStream},
      {"GET /dvbcore.mpXYZ HTTP/1.0\r\n\r\n", kStream},
      {"GET /Test_Card HTTP/1.0\r\n\r\n", kStream},
      {"GET /Test_Card.ts?x=1 HTTP/1.0\r\n\r\n", kStream},
      {"GET /Radio_Tone HTTP/1.0\r\n\r\n", k404},  // not the current channel
      {"GET /nothing HTTP/1.0\r\n\r\n", k404},
      {"GET http://box/list.htm HTTP/1.0\r\n\r\n", k404},
      {"get / HTTP/1.0\r\n\r\n", kHttp405},
      {"POST / HTTP/1.0\r\n\r\n", kHttp405},
      {"ANNOUNCE rtsp://x/ RTSP/1.0\r\n\r\n", kRtsp405},
      {"ANNOUNCE rtsp://x/ RTSP/1.1\r\n\r\n", kHttp405},
      {"", kHttp405},
      {"\r\n\r\n", kHttp405},
      {"OPTIONS / HTTP/1.0\r\n\r\n", kOptions},
      {"OPTIONS\r\n\r\n", kOptions},
      {"GET_PARAMETER rtsp://x/ RTSP/1.0\r\n\r\n", kOptions},
      {"GET /playlist.m3u HTTP/1.0\r\n\r\n", kPlaylist},
      {"GET /playlist.m3u8x HTTP/1.0\r\n\r\n", kPlaylist},
  };
  for (const RouteCase& tc : cases) {
    SCOPED_TRACE(tc.request);
    std::string reply = Exchange(tc.request);
    EXPECT_NE(reply.find(tc.expected), std::string::npos) << reply;
  }
}

TEST_F(RouteTest, EmptyChannelNameMatchesNoUrl) {
  fakehost::SetChannels({}, 0);
  RefreshChannelTable();
  ASSERT_STREQ(ChannelName(CurrentChannelIndex()), "");
  EXPECT_EQ(Exchange("GET /Test_Card HTTP/1.0\r\n\r\n").rfind(k404, 0), 0u);
  EXPECT_EQ(Exchange("GET /dvbcore.mpg HTTP/1.0\r\n\r\n").rfind(kStream, 0), 0u);
}

TEST_F(RouteTest, SharedRepliesByteForByte) {
  EXPECT_EQ(Exchange("GET /nothing HTTP/1.0\r\nHost: box:8000\r\n\r\n"),
            "HTTP/1.0 404 Not Found\r\n\r\n<html><title>Error 404 Not Found</title><H2>Error 404 - "
            "URL 'http://box:8000/nothing' not found on this server</H2></html>");
  // No Host header: nothing between the scheme and the URL.
  EXPECT_EQ(Exchange("GET /nothing HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Not Found\r\n\r\n<html><title>Error 404 Not Found</title><H2>Error 404 - "
            "URL 'http:///nothing' not found on this server</H2></html>");
  EXPECT_EQ(Exchange("POST / HTTP/1.0\r\n\r\n"), kHttp405);
  EXPECT_EQ(Exchange("ANNOUNCE / RTSP/1.0\r\n\r\n"), kRtsp405);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\nCache-Control: no-cache\r\n"
            "Pragma: no-cache\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "\r\n<html><head><title>Nimbusrelayer/0.1.2.0</title></head><frameset rows='40,*' "
            "border=0><frame name='top' src='set_ch.htm' scrolling=no noresize=noresize><frame "
            "name='bottom' src='list.htm'><noframes><body><center>Sorry, need Browser with "
            "frames support.</center></body></noframes></frameset></html>");
}

// Request text in the 404 page is escaped, so it cannot add markup.
TEST_F(RouteTest, RequestTextInPagesIsEscaped) {
  std::string reply = Exchange("GET /<b>&'\" HTTP/1.0\r\nHost: <i>\r\n\r\n");
  EXPECT_NE(reply.find("'http://&lt;i&gt;/&lt;b&gt;&amp;&#39;&quot;' not found"), std::string::npos)
      << reply;
  EXPECT_EQ(reply.find('<', reply.find("http://")), reply.find("</H2>"));
}

}  // namespace
}  // namespace nimbus
