// The M3U playlist of the catalogue, and stream URLs that tune a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "exchange.h"
#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "http/request.h"
#include "http/stream_route_test_hook.h"
#include "http/stream_sender.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

using testing::Body;
using testing::Exchange;

struct FakeChannel {
  uint32_t id;
  std::string name;
};
// Each inner vector of pages is one answer of FakeGetChList, so a test chooses where a list is
// split. The id is what the playlist code hands back to ask for the group's channels.
struct FakeGroup {
  uint32_t id;
  std::string name;
  std::vector<std::vector<FakeChannel>> pages;
};
// Shared by the three catalogue fakes, which are plain functions and can hold no state of their
// own. SetUp refills it, so a test may replace it freely.
std::vector<FakeGroup> Catalogue;

// strncpy fills the rest of the 64 bytes with zeros, but adds no terminator to a name of 64
// characters or more. The longest name used here has 60.
void Put(ChannelListEntry& entry, uint32_t id, const std::string& name) {
  entry.id = id;
  std::strncpy(entry.name, name.c_str(), 64);
}
int32_t FakeIsConnected() {
  return 1;
}
int32_t FakeGetFavList(ChannelListRecord* record, uint32_t) {
  record->count = static_cast<int32_t>(Catalogue.size());
  for (size_t i = 0; i < Catalogue.size(); ++i)
    Put(record->entries[i], Catalogue[i].id, Catalogue[i].name);
  return 1;
}
// Returns the number of pages, not of channels; the channels on this page go into count. For group
// 2 in SetUp, page 0 gives count 80 and returns 2, page 1 gives count 3 and returns 2, and page 2
// returns 0.
int32_t FakeGetChList(uint32_t group, ChannelListRecord* record, uint32_t page) {
  for (const FakeGroup& g : Catalogue) {
    if (g.id != group) continue;
    if (page >= g.pages.size()) return 0;
    record->count = static_cast<int32_t>(g.pages[page].size());
    for (size_t i = 0; i < g.pages[page].size(); ++i)
      Put(record->entries[i], g.pages[page][i].id, g.pages[page][i].name);
    return static_cast<int32_t>(g.pages.size());
  }
  return 0;
}
// Knows the channels of the catalogue only.
int32_t FakeFillTpInfo(uint32_t id, void* block) {
  for (const FakeGroup& g : Catalogue)
    for (const auto& page : g.pages)
      for (const FakeChannel& c : page)
        if (c.id == id) {
          // Four bytes without a terminator, just enough to mark the block as filled.
          std::memcpy(block, "TUNE", 4);
          return 1;
        }
  return 0;
}
const SubPluginEntries kFake{FakeIsConnected, FakeGetFavList, FakeGetChList, FakeFillTpInfo};

// Both ends are included: Numbered(81, 83) gives three channels.
std::vector<FakeChannel> Numbered(uint32_t from, uint32_t to) {
  std::vector<FakeChannel> list;
  for (uint32_t id = from; id <= to; ++id) list.push_back({id, "Ch " + std::to_string(id)});
  return list;
}

class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    Settings.EnableHTTP.Store(1);
    HttpClientCount.Store(0);
    ConsumerCount.Store(0);
    Catalogue = {
        {1, "Essentials", {{{1, "Test Card"}, {2, "Cinema AC3"}}}},
        {0, "No id", {{{9, "Never"}}}},
        // Two pages; channels 1 and 2 again, listed under their first group.
        {2, "Big \"Mix\"", {Numbered(1, 80), Numbered(81, 83)}},
    };
    UseSubPluginEntries(&kFake);
  }
  // The refusal case of the stream test leaves HttpClientCount at its limit, so it must go back to
  // 0 here. The channel table is refreshed after the host's list is emptied, so that no names stay
  // behind.
  void TearDown() override {
    StopStreamSender();  // the stream cases started it
    UseSubPluginEntries(nullptr);
    fakehost::SetChannels({}, 0);
    RefreshChannelTable();
    Settings.Reset();
    HttpClientCount.Store(0);
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it encloses the
  // changes both make.
  fakehost::SavedState saved_;
};

// The expected text of one channel: two lines, each ended by a bare LF, unlike the CR LF of the
// reply headers.
std::string Entry(const std::string& group, const std::string& name, uint32_t id,
                  const std::string& host = "box:8000") {
  return "#EXTINF:-1 group-title=\"" + group + "\"," + name + "\nhttp://" + host +
         "/dvbcore.mpg?chid=" + std::to_string(id) + "\n";
}

TEST_F(PlaylistTest, EveryChannelOnceWithItsFirstGroup) {
  std::string expected =
      "HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\nCache-Control: no-cache\r\nPragma: "
      "no-cache\r\nConnection: close\r\nContent-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\n";
  expected += Entry("Essentials", "Test Card", 1) + Entry("Essentials", "Cinema AC3", 2);
  // Starts at 3 because channels 1 and 2 already appeared under Essentials, and crosses the page
  // break between 80 and 81. The double quotes of the group name become single ones, as they would
  // end the quoted attribute early. The exact comparison also proves that the group with id 0 is
  // left out.
  for (uint32_t id = 3; id <= 83; ++id)
    expected += Entry("Big 'Mix'", "Ch " + std::to_string(id), id);
  EXPECT_EQ(Exchange("GET /playlist.m3u HTTP/1.1\r\nHost: box:8000\r\n\r\n"), expected);
}

// The URLs name the server as the client reached it: the Host header when it
// is a plain name or address, else the socket's own address.
TEST_F(PlaylistTest, HostFromTheRequestElseTheSocket) {
  // The two control bytes must vanish from the name: the expected entry says just "Five".
  Catalogue = {{1, "G", {{{5, "Five\x01\x1F"}}}}};
  struct Case {
    const char* headers;
    const char* host;
  } cases[] = {
      {"Host: box:8000\r\n", "box:8000"},
      {"Host: 192.168.1.20\r\n", "192.168.1.20"},
      {"Host: [::1]:8000\r\n", "[::1]:8000"},
      // A socket pair has no address: the loopback and the HTTP port.
      {"", "127.0.0.1:8000"},
      {"Host: evil\"/x\r\n", "127.0.0.1:8000"},
      {"Host: a@b\r\n", "127.0.0.1:8000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.headers);
    EXPECT_EQ(Body(Exchange(std::string("GET /playlist.m3u HTTP/1.0\r\n") + tc.headers + "\r\n")),
              "#EXTM3U\n" + Entry("G", "Five", 5, tc.host));
  }
}

TEST_F(PlaylistTest, WithoutSubPluginTheCurrentChannel) {
  UseSubPluginEntries(nullptr);
  // Index 1 makes the second channel current. Its entry has no group and no chid, and the blank in
  // its name becomes an underscore.
  fakehost::SetChannels({{"Test Card"}, {"Radio Tone"}}, 1);
  RefreshChannelTable();
  EXPECT_EQ(Body(Exchange("GET /playlist.m3u HTTP/1.0\r\nHost: h:1\r\n\r\n")),
            "#EXTM3U\n#EXTINF:-1,Radio_Tone\nhttp://h:1/dvbcore.mpg\n");
}

// A catalogue larger than the reply ends with a whole entry.
TEST_F(PlaylistTest, LargeCatalogueEndsWithAWholeEntry) {
  std::vector<std::vector<FakeChannel>> pages;
  // Ids run on without repeats, 1 to 80 up to 7921 to 8000, so none is dropped as a duplicate. At
  // 126 bytes or more for each entry, the full list would exceed a million bytes.
  for (uint32_t p = 0; p < 100; ++p) pages.push_back(Numbered(p * 80 + 1, p * 80 + 80));
  Catalogue = {{1, std::string(60, 'G'), pages}};
  const std::string body = Body(Exchange("GET /playlist.m3u HTTP/1.0\r\nHost: box:8000\r\n\r\n"));
  // The lower bound rules out a list that merely stopped early.
  EXPECT_GT(body.size(), 60000u);
  EXPECT_LT(body.size(), kReplyRoom);
  const size_t last = body.rfind("#EXTINF");
  ASSERT_NE(last, std::string::npos);
  const std::string tail = body.substr(last);
  // The id follows the last equals sign, and stoul stops at the line end. Rebuilding the entry
  // from it exposes a cut: if "chid=481" were cut to "chid=48", the name "Ch 481" would no longer
  // match.
  const uint32_t id = static_cast<uint32_t>(std::stoul(tail.substr(tail.rfind('=') + 1)));
  EXPECT_EQ(tail, Entry(std::string(60, 'G'), "Ch " + std::to_string(id), id));
}

TEST(RequestedChannelTest, ReadsTheChidOfTheQuery) {
  struct Case {
    const char* url;
    uint64_t id;
  } cases[] = {
      {"/dvbcore.mpg?chid=5", 5},
      {"/dvbcore.mpa?chid=17&x=1", 17},
      {"/dvbcore.mpg", 0},
      {"/dvbcore.mpg?chid=", 0},
      {"/dvbcore.mpg?chid=abc", 0},
      {"/dvbcore.mpg?x=1&chid=5", 0},
      {"/dvbcore.mpg?chid=0", 0},
      {"/Test_Card?chid=3", 3},
      // The largest id, and past it: no wrap to a small id.
      {"/dvbcore.mpg?chid=4294967295", 4294967295u},
      {"/dvbcore.mpg?chid=4294967298", kChannelIdOutOfRange},
      {"/dvbcore.mpg?chid=99999999999999999999999", kChannelIdOutOfRange},
      {"/dvbcore.mpg?chid=-1", 0},
  };
  for (const Case& tc : cases) EXPECT_EQ(RequestedChannel(tc.url), tc.id) << tc.url;
}

bool Switched(uint32_t id) {
  for (const fakehost::Call& call : fakehost::Calls())
    if (call.name == "DVBSendFltMsg" && call.b == kSwitchChannelMessage && call.c == id)
      return true;
  return false;
}
// Wider than Switched: a tuning call by either name counts, whatever its arguments, so a switch to
// a wrong channel is caught too.
bool AnySwitch() {
  for (const fakehost::Call& call : fakehost::Calls())
    if (call.name == "DVBSendFltMsg" || call.name == "DVBParams") return true;
  return false;
}

// A stream URL with a channel id tunes it through the switch path, once the
// client is admitted; a refused client tunes nothing, and an id that the
// catalogue does not know is not found.
TEST_F(PlaylistTest, StreamUrlTunesItsChannel) {
  HostIsV5.Store(1);
  struct Case {
    const char* url;
    int32_t clientsBefore;
    const char* replyStart;
    uint32_t tuned;  // 0: no switch
  } cases[] = {
      {"/dvbcore.mpg?chid=81", 0, "HTTP/1.0 200 OK\r\n", 81},
      {"/dvbcore.mpg?chid=0", 0, "HTTP/1.0 200 OK\r\n", 0},
      {"/dvbcore.mpg?chid=x", 0, "HTTP/1.0 200 OK\r\n", 0},
      {"/dvbcore.mpg?chid=555", 0, "HTTP/1.0 404 Not Found\r\n", 0},
      // 4294967298 would wrap to 2, a channel the catalogue knows.
      {"/dvbcore.mpg?chid=4294967298", 0, "HTTP/1.0 404 Not Found\r\n", 0},
      {"/dvbcore.mpg?chid=2", kMaxHttpClients, "HTTP/1.0 403 Forbidden\r\n", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    fakehost::Reset();
    ForgetRecentSwitchesForTest();
    HttpClientCount.Store(tc.clientsBefore);
    const std::string reply = Exchange(std::string("GET ") + tc.url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind(tc.replyStart, 0), 0u) << reply.substr(0, 80);
    if (tc.tuned != 0)
      EXPECT_TRUE(Switched(tc.tuned));
    else
      EXPECT_FALSE(AnySwitch());
    EXPECT_EQ(HttpClientCount.Load(), tc.clientsBefore);
    EXPECT_EQ(ConsumerCount.Load(), 0);
  }
}

// One address tunes at most once in 2 s after its last switch: a stream URL
// with a channel id meanwhile is refused with 429 and the time left, and
// tunes nothing; a stream URL without one is served. set_ch.htm with an id the
// catalogue does not know, or past 32 bits, tunes nothing either.
TEST_F(PlaylistTest, SwitchesAreRationedPerAddress) {
  HostIsV5.Store(1);
  ForgetRecentSwitchesForTest();
  struct Step {
    const char* url;
    const char* replyStart;
    uint32_t tuned;  // 0: no switch
  } steps[] = {
      {"/dvbcore.mpg?chid=81", "HTTP/1.0 200 OK\r\n", 81},
      {"/dvbcore.mpg?chid=2",
       "HTTP/1.0 429 Too Many Requests\r\nServer: Nimbusrelayer/0.1.2.0\r\nRetry-After: ", 0},
      {"/dvbcore.mpg?chid=81",
       "HTTP/1.0 429 Too Many Requests\r\nServer: Nimbusrelayer/0.1.2.0\r\nRetry-After: ", 0},
      {"/dvbcore.mpg", "HTTP/1.0 200 OK\r\n", 0},
      {"/set_ch.htm?chid=555", "HTTP/1.0 200 OK\r\n", 0},
      {"/set_ch.htm?chid=4294967298", "HTTP/1.0 200 OK\r\n", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.url);
    fakehost::Reset();
    const std::string reply = Exchange(std::string("GET ") + step.url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind(step.replyStart, 0), 0u) << reply.substr(0, 120);
    // The Retry-After names the whole seconds left: 2, soon after the switch.
    if (reply.rfind("HTTP/1.0 429", 0) == 0) {
      EXPECT_NE(reply.find("Retry-After: 2\r\n"), std::string::npos);
    }
    if (step.tuned != 0)
      EXPECT_TRUE(Switched(step.tuned));
    else
      EXPECT_FALSE(AnySwitch());
  }
  ForgetRecentSwitchesForTest();
}

}  // namespace
}  // namespace nimbus
