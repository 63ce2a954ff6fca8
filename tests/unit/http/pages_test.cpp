/*
 * Checks the list and status pages by sending whole requests through Exchange and comparing the
 * HTML that comes back. Group and channel data come from a fake sub-plug-in whose answers sit in
 * the variables below, while signal and channel table come from fakehost. PagesTest sets defaults
 * and installs the fake before each test. A test then changes what it needs, sends the request and
 * searches the body, so data must be in place before Get is called. A changed host channel list
 * also needs RefreshChannelTable before the request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "exchange.h"
#include "fakes/fake_host.h"
#include "http/reply.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

using testing::Body;
using testing::Exchange;

// What the fake sub-plug-in answers.
struct FakeEntry {
  uint32_t id;
  // Bits as the channel page shows them: 4 makes the marker cell red instead of green, 2 blanks
  // its letter, and otherwise 1 gives V and 0 gives R.
  uint8_t flags;
  std::string name;
};
// Read by the fakes at the moment of the call, so a test may reassign them between requests.
// Exchange runs the handler on the calling thread, hence no lock.
std::vector<FakeEntry> Groups;
std::vector<FakeEntry> Channels;  // one page's channels
// 0 stands for failure: the record is then left unfilled.
int32_t FavResult = 1;
// Returned by FakeGetChList as the number of pages in the group; 0 leads to the database error
// page.
int32_t PageCount = 1;
// Arguments of the latest FakeGetChList call. SetUp does not reset them, so they say something
// only after a request that got as far as the channel list.
uint32_t AskedGroup = 0, AskedPage = 0;

// Copies at most 80 entries, though count takes the full size, so lists given to it should stay
// within 80. strncpy writes a terminator only for names shorter than 64 bytes, as those in these
// tests are.
void Fill(ChannelListRecord* record, const std::vector<FakeEntry>& entries) {
  record->count = static_cast<int32_t>(entries.size());
  for (size_t i = 0; i < entries.size() && i < 80; ++i) {
    record->entries[i].id = entries[i].id;
    record->entries[i].flags = entries[i].flags;
    std::strncpy(record->entries[i].name, entries[i].name.c_str(), 64);
  }
}
int32_t FakeIsConnected() {
  return 1;
}
int32_t FakeGetFavList(ChannelListRecord* record, uint32_t) {
  if (FavResult != 0) Fill(record, Groups);
  return FavResult;
}
// Notes the group and page before answering, so a test can see how the query was parsed even when
// the call reports failure.
int32_t FakeGetChList(uint32_t group, ChannelListRecord* record, uint32_t page) {
  AskedGroup = group;
  AskedPage = page;
  if (PageCount != 0) Fill(record, Channels);
  return PageCount;
}
int32_t FakeFillTpInfo(uint32_t, void*) {
  return 1;
}
// Initialised by position, so the order has to match the members of SubPluginEntries. It is
// installed by address and therefore lives as long as the program.
const SubPluginEntries kFake{FakeIsConnected, FakeGetFavList, FakeGetChList, FakeFillTpInfo};

// Ids and names count from 1: a size of 3 gives Ch1, Ch2 and Ch3, each with flags 1.
std::vector<FakeEntry> NumberedChannels(size_t count) {
  std::vector<FakeEntry> list;
  for (size_t i = 0; i < count; ++i)
    list.push_back({static_cast<uint32_t>(i + 1), 1, "Ch" + std::to_string(i + 1)});
  return list;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches would count separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PagesTest : public ::testing::Test {
 protected:
  // Restores every answer a test may have changed, then installs the fake; a test for the missing
  // sub-plug-in has to remove it again itself.
  void SetUp() override {
    fakehost::Reset();
    // Id 0 is included to show that it is listed and linked like the others.
    Groups = {{1, 0, "Essentials"}, {2, 0, "All"}, {0, 0, "Zero"}};
    Channels = NumberedChannels(3);
    FavResult = 1;
    PageCount = 1;
    UseSubPluginEntries(&kFake);
  }
  // Undoes the state that lives outside the fixture. The host's list is emptied before the refresh
  // so that the table is rebuilt without the test's channels, and ServiceKind is put back because
  // StatusBarColours changes it.
  void TearDown() override {
    UseSubPluginEntries(nullptr);
    fakehost::SetChannels({}, 0);
    RefreshChannelTable();
    ServiceKind.Store(Service::kUnset);
  }
  // The URL goes into the request line as it stands, without encoding, so tests can send raw
  // quotes and angle brackets. A raw space would break the request line. The reply includes the
  // header; Body cuts it off.
  static std::string Get(const std::string& url) {
    return Exchange("GET " + url + " HTTP/1.0\r\n\r\n");
  }
};

// Ends after the last header line; the tests that use it add the blank line themselves.
constexpr char kHeader[] =
    "HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nConnection: close\r\nContent-Type: text/html\r\n";

TEST_F(PagesTest, FavouritesPageByteForByte) {
  EXPECT_EQ(
      Get("/list.htm"),
      std::string(kHeader) +
          "\r\n<html><head><title>Favorite groups list</title></head><body "
          "bgcolor='#D9E7FF'><center><H3>Favorite groups list</H3><table width='60%' "
          "border=0 cellSpacing=1 cellPadding=0 bgColor='#4A086B' "
          "align='center'><tr><td><table width='100%' border=0 cellSpacing=1 "
          "cellPadding=3>"
          "<tr bgColor='#FCDDFF'><td><a "
          "href='/list.htm?favid=1&p=0&name=Essentials'>Essentials</a></td></tr>"
          "<tr bgColor='#E6FFED'><td><a href='/list.htm?favid=2&p=0&name=All'>All</a></td></tr>"
          "<tr bgColor='#FCDDFF'><td><a href='/list.htm?favid=0&p=0&name=Zero'>Zero</a></td></tr>"
          "</table></td></tr></table></center></body></html>");
}

TEST_F(PagesTest, FavouritesPageOnFailureOrWithoutANumber) {
  // A favid that is not a number is no favid.
  const std::string notANumber = Body(Get("/list.htm?favid=x&p=0&name=A"));
  EXPECT_NE(notANumber.find("Favorite groups list</H3>"), std::string::npos);
  // Only data rows carry bgColor on the tr tag, the frame has it on the table, so this counts the
  // three groups from SetUp.
  EXPECT_EQ(CountOf(notANumber, "<tr bgColor="), 3u);
  // With no groups the table stays empty but its tags are still closed.
  FavResult = 0;
  const std::string failed = Body(Get("/list.htm"));
  EXPECT_EQ(CountOf(failed, "<tr bgColor="), 0u);
  EXPECT_NE(failed.find("cellPadding=3></table></td></tr></table></center></body></html>"),
            std::string::npos);
}

TEST_F(PagesTest, ChannelPageRowsAndMarkers) {
  // One channel per combination: 4|1 is a red V, 2|1 a green blank, 0 a green R and 4|2 a red
  // blank. Bit 2 thus hides the letter whatever the other bits are.
  Channels = {
      {11, 4 | 1, "Red V"}, {12, 2 | 1, "Blank"}, {13, 0, "Green R"}, {14, 4 | 2, "Red blank"}};
  const std::string body = Body(Get("/list.htm?favid=5&p=0&name=Mine"));
  EXPECT_EQ(AskedGroup, 5u);
  EXPECT_EQ(AskedPage, 0u);
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(body.rfind("<html><head><title>Mine</title></head><body bgcolor='#D9E7FF'><center>"
                       "<H1 style='font-family:Comic Sans MS'>Mine</H1><br>",
                       0),
            0u);
  // Row colours alternate from the first row on, independently of the marker. The last two strings
  // stop after the marker cell, as the link is covered by the first two.
  for (const char* row : {
           "<tr bgColor='#FCDDFF'><td width=9 bgColor='#D50000'><center>V</center></td><td>&nbsp;"
           "&nbsp;&nbsp;<a href='/set_ch.htm?chid=11' target='top'>Red V</a></td></tr>",
           "<tr bgColor='#E6FFED'><td width=9 bgColor='#00BF00'><center>&nbsp;</center></td><td>"
           "&nbsp;&nbsp;&nbsp;<a href='/set_ch.htm?chid=12' target='top'>Blank</a></td></tr>",
           "<tr bgColor='#FCDDFF'><td width=9 bgColor='#00BF00'><center>R</center></td>",
           "<tr bgColor='#E6FFED'><td width=9 bgColor='#D50000'><center>&nbsp;</center></td>",
       }) {
    EXPECT_NE(body.find(row), std::string::npos) << row;
  }
  // One page of fewer than 80: no index and no navigation links.
  EXPECT_EQ(body.find("Pages:"), std::string::npos);
  EXPECT_EQ(body.find("page</a>"), std::string::npos);
  EXPECT_EQ(body.find("&gt;&gt;"), std::string::npos);
  EXPECT_NE(body.find("</table></td></tr></table></center><br><center style='font-size:8pt;'><a "
                      "href='/list.htm'>Favorite groups list</a></center></body></html>"),
            std::string::npos);
}

TEST_F(PagesTest, NavigationLinks) {
  const std::string next =
      "<center style='font-size:8pt;'><a href='/list.htm?favid=7&p=%P&name=G'>Next page "
      "&gt;&gt;</a></center>";
  // PageCount stays 1 throughout, so the links follow from the page number and the row count
  // alone: Prev appears when p is above 0, Next when the page holds 80 channels. Page 2 with 80
  // gives p=1 and p=3; page 1 with 79 gives only p=0.
  struct Case {
    uint32_t page;
    size_t channels;
    std::string links;
  } cases[] = {
      // Exactly 80 on the only page still offers a next page.
      {0, 80,
       "<center style='font-size:8pt;'><a href='/list.htm?favid=7&p=1&name=G'>Next page "
       "&gt;&gt;</a></center>"},
      {2, 80,
       "<center style='font-size:8pt;'><a href='/list.htm?favid=7&p=1&name=G'>&lt;&lt; Prev "
       "page</a>&nbsp; &nbsp;<a href='/list.htm?favid=7&p=3&name=G'>Next page "
       "&gt;&gt;</a></center>"},
      {1, 79,
       "<center style='font-size:8pt;'><a href='/list.htm?favid=7&p=0&name=G'>&lt;&lt; Prev "
       "page</a></center>"},
      {0, 79, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.page);
    SCOPED_TRACE(tc.channels);
    Channels = NumberedChannels(tc.channels);
    const std::string body =
        Body(Get("/list.htm?favid=7&p=" + std::to_string(tc.page) + "&name=G"));
    // Searched for joined directly to the links, so for the case without links the match also
    // proves that nothing stands between the break and this link.
    const std::string back =
        "<center style='font-size:8pt;'><a href='/list.htm'>Favorite groups list</a></center>";
    // Before the table and again after it.
    EXPECT_NE(body.find("<br>" + tc.links + back + "<br><table width='70%'"), std::string::npos)
        << body.substr(0, 600);
    EXPECT_NE(
        body.find("</table></td></tr></table></center><br>" + tc.links + back + "</body></html>"),
        std::string::npos);
    EXPECT_EQ(CountOf(body, "<tr bgColor="), tc.channels);
  }
}

TEST_F(PagesTest, PageIndex) {
  // p counts from 0 and the labels from 1, with two digits: p=1 is [02]. The current page is bold
  // and has no link.
  PageCount = 2;
  std::string body = Body(Get("/list.htm?favid=3&p=0&name=G"));
  EXPECT_NE(body.find("<center><font size='+1'><b>Pages:</b></font><table "
                      "style='font-size:8pt;'><tr><td><b>[01]</b></td><td><a "
                      "href='/list.htm?favid=3&p=1&name=G'>[02]</a></td></tr></table></center>"),
            std::string::npos);
  body = Body(Get("/list.htm?favid=3&p=1&name=G"));
  EXPECT_NE(body.find("<tr><td><a href='/list.htm?favid=3&p=0&name=G'>[01]</a></td><td><b>[02]</b>"
                      "</td></tr></table></center>"),
            std::string::npos);

  // 17 pages: a row of 16 cells, then one.
  PageCount = 17;
  body = Body(Get("/list.htm?favid=3&p=16&name=G"));
  const size_t start = body.find("<table style='font-size:8pt;'>");
  const size_t end = body.find("</table></center>", start);
  // Checked before substr, which throws when its start lies past the end; ASSERT leaves the test
  // instead. The same holds for split below.
  ASSERT_NE(start, std::string::npos);
  const std::string index = body.substr(start, end - start);
  const size_t split = index.find("</tr><tr>");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(CountOf(index.substr(0, split), "<td>"), 16u);
  EXPECT_EQ(index.substr(split), "</tr><tr><td><b>[17]</b></td></tr>");
  EXPECT_NE(index.find("p=15&name=G'>[16]</a></td></tr><tr>"), std::string::npos);

  // 16 pages: the row is closed and an empty one follows.
  PageCount = 16;
  body = Body(Get("/list.htm?favid=3&p=0&name=G"));
  EXPECT_NE(body.find("[16]</a></td></tr><tr></tr></table></center>"), std::string::npos);
}

TEST_F(PagesTest, QueryFieldsStopAtTheFirstMissingOne) {
  // A full page brings the Next link, where the empty name can be seen.
  Channels = NumberedChannels(80);
  // favid but no name: empty title, heading and names in links.
  std::string body = Body(Get("/list.htm?favid=9&p=0"));
  EXPECT_EQ(body.rfind("<html><head><title></title></head><body bgcolor='#D9E7FF'><center><H1 "
                       "style='font-family:Comic Sans MS'></H1><br>",
                       0),
            0u);
  EXPECT_NE(body.find("href='/list.htm?favid=9&p=1&name='>Next page"), std::string::npos);
  // favid and name without p: page 0 and no name.
  body = Body(Get("/list.htm?favid=9&name=Lost"));
  // Without p the name is not read either, although the URL has one.
  EXPECT_EQ(AskedPage, 0u);
  EXPECT_EQ(body.find("Lost"), std::string::npos);
}

// A group's name goes into links percent-encoded and is decoded from the
// query, so a link followed by a browser shows the name itself.
TEST_F(PagesTest, GroupNameTravelsPercentEncoded) {
  // Covers a space, an ampersand, a percent sign, a plus and bytes above 0x7F. The plus has to
  // become %2B, since a bare one is read back as a space.
  Groups = {{2, 0, "Big Mix"}, {3, 0, "R&B 100%"}, {4, 0, "Caf\xC3\xA9+"}};
  const std::string favourites = Body(Get("/list.htm"));
  for (const char* link : {"name=Big%20Mix'>Big Mix</a>", "name=R%26B%20100%25'>R&amp;B 100%</a>",
                           "name=Caf%C3%A9%2B'>Caf\xC3\xA9+</a>"})
    EXPECT_NE(favourites.find(link), std::string::npos) << link;

  // Two pages and 80 rows put the name into both the index link and the Next link, the two places
  // checked below.
  Channels = NumberedChannels(80);
  PageCount = 2;
  // Each name is decoded once, then escaped for the text and encoded anew for the links, so the
  // link may differ from the query. For example, %zz%4A keeps %zz and turns %4A into J, and its
  // link reads %25zzJ. Lower-case hex is accepted and comes back in upper case.
  struct Case {
    const char* query;  // the name as the URL carries it
    const char* shown;  // in the title and heading
    const char* link;   // in the page's own links
  } cases[] = {
      {"Big%20Mix", "Big Mix", "Big%20Mix"},
      {"Big+Mix", "Big Mix", "Big%20Mix"},
      {"Big_Mix", "Big_Mix", "Big_Mix"},
      {"R%26B%20100%25", "R&amp;B 100%", "R%26B%20100%25"},
      {"Caf%c3%a9%2B", "Caf\xC3\xA9+", "Caf%C3%A9%2B"},
      // A percent sign without two hex digits stays; %00 is dropped.
      {"50%", "50%", "50%25"},
      {"%4", "%4", "%254"},
      {"%zz%4A", "%zzJ", "%25zzJ"},
      {"a%00b", "ab", "ab"},
      {"%3Cscript%3E", "&lt;script&gt;", "%3Cscript%3E"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    const std::string body = Body(Get(std::string("/list.htm?favid=2&p=0&name=") + tc.query));
    EXPECT_NE(body.find(std::string("<title>") + tc.shown + "</title>"), std::string::npos);
    EXPECT_NE(body.find(std::string("Comic Sans MS'>") + tc.shown + "</H1>"), std::string::npos);
    EXPECT_NE(body.find(std::string("p=1&name=") + tc.link + "'>[02]"), std::string::npos);
    EXPECT_NE(body.find(std::string("p=1&name=") + tc.link + "'>Next page"), std::string::npos);
  }
}

TEST_F(PagesTest, DatabaseErrorPage) {
  PageCount = 0;
  EXPECT_EQ(Body(Get("/list.htm?favid=1&p=0&name=X")),
            "<html><head><title>Nimbusrelayer/0.1.2.0</title></head><body "
            "bgcolor='#D9E7FF'><center><H3>Some error are detected while reading or parsing "
            "database.</H3></center><center><a href='/list.htm'>Favorite groups "
            "list</a></center></body></html>");
}

TEST_F(PagesTest, NoSubPluginPage) {
  // Takes away the table that SetUp installed; the page appears even though the query names a
  // group.
  UseSubPluginEntries(nullptr);
  EXPECT_EQ(Get("/list.htm?favid=1"),
            std::string(kHeader) +
                "\r\n<html><head><title>Nimbusrelayer/0.1.2.0</title></head><body "
                "bgcolor='#D9E7FF'><center><H3>The compatible list of channels is not found or "
                "you have not copied subplugins (ch_*.dll) to <b>%DVBCore "
                "DIR%\\Plugins\\NRL</b> folder.</H3></center></body></html>");
}

// Names from the sub-plug-in, the channel table and the URL are written as
// text, in element content and in attributes alike.
TEST_F(PagesTest, NamesAreEscaped) {
  // The apostrophe matters because attributes are written in single quotes: a bare one would end
  // the href.
  Groups = {{1, 0, "<b>&'x"}};
  std::string body = Body(Get("/list.htm"));
  EXPECT_NE(body.find("<a href='/list.htm?favid=1&p=0&name=%3Cb%3E%26%27x'>&lt;b&gt;&amp;"
                      "&#39;x</a>"),
            std::string::npos)
      << body;

  Channels = {{4, 1, "<script>&'"}};
  PageCount = 2;
  // The name runs to the end of the query, so its trailing ampersand belongs to it and is not a
  // separator.
  body = Body(Get("/list.htm?favid=1&p=0&name=<i>'&"));
  EXPECT_NE(body.find("<title>&lt;i&gt;&#39;&amp;</title>"), std::string::npos);
  EXPECT_NE(body.find("name=%3Ci%3E%27%26'>[02]"), std::string::npos);
  EXPECT_NE(body.find("target='top'>&lt;script&gt;&amp;&#39;</a>"), std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);

  fakehost::SetChannels({{"A<b>&'"}}, 0);
  RefreshChannelTable();
  // Without a signal the page shows NO SIGNAL in place of the channel name.
  fakehost::SetSignal(1, 90);
  body = Body(Get("/set_ch.htm"));
  EXPECT_NE(body.find("'>A&lt;b&gt;&amp;&#39;</a>"), std::string::npos) << body;
}

TEST_F(PagesTest, StatusBarColours) {
  fakehost::SetChannels({{"Test_Card"}}, 0);
  RefreshChannelTable();
  // Levels on both sides of each limit: up to 50 is yellow, 51 to 80 light green, from 81 dark
  // green.
  struct Case {
    uint16_t level;
    const char* colour;
  } cases[] = {{0, "#CCCC00"},  {50, "#CCCC00"}, {51, "#8ACC00"},
               {80, "#8ACC00"}, {81, "#008200"}, {100, "#008200"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.level);
    fakehost::SetSignal(1, tc.level);
    EXPECT_EQ(Get("/set_ch.htm"),
              std::string(kHeader) +
                  "\r\n<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>"
                  "Nimbusrelayer/0.1.2.0</title></head><body bgcolor='" +
                  tc.colour +
                  "' TOPMARGIN=0><center><H1><a href='/dvbcore.mpg'>Test_Card</a><H1></center>"
                  "</body></html>");
  }
  // The signal is still the one from the last loop step, so only the link's extension changes.
  ServiceKind.Store(Service::kAudioOnly);
  EXPECT_NE(Get("/set_ch.htm").find("<a href='/dvbcore.mpa'>"), std::string::npos);

  // The first argument decides: with 0 the page reports no signal although the level is 90.
  fakehost::SetSignal(0, 90);
  EXPECT_EQ(Body(Get("/set_ch.htm?chid=0")),
            "<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>"
            "Nimbusrelayer/0.1.2.0</title></head><body bgcolor='#C60000' text='#FFFFFF' "
            "TOPMARGIN=0><center><H1>NO SIGNAL<H1></center></body></html>");
}

// A name far longer than any group's is cut, not the page: the page closes.
TEST_F(PagesTest, ALongNameIsCutNotThePage) {
  PageCount = 3;
  Channels = NumberedChannels(80);
  const std::string name(4000, '"');  // 12,000 bytes encoded, in every link
  const std::string body = Body(Get("/list.htm?favid=1&p=1&name=" + name));
  EXPECT_EQ(body.substr(body.size() - 14), "</body></html>");
  std::string shown;
  // The cut is made at 192 characters of the decoded name, before escaping, so both forms end on a
  // whole character: 192 times 6 bytes in the title, 192 times 3 in the links.
  for (int i = 0; i < 192; ++i) shown += "&quot;";
  EXPECT_NE(body.find("<title>" + shown + "</title>"), std::string::npos);
  std::string linked;  // in links, percent-encoded
  for (int i = 0; i < 192; ++i) linked += "%22";
  EXPECT_NE(body.find("&p=2&name=" + linked + "'>Next page"), std::string::npos);
  EXPECT_EQ(CountOf(body, "<tr bgColor="), 80u);  // every channel is listed
}

// A page that would not fit into the reply is cut after its last whole
// piece, never written past the buffer.
TEST_F(PagesTest, OversizedPageIsCutAtTheBuffer) {
  // An index of this many pages cannot fit into any reply, which forces the cut.
  PageCount = 0x7FFFFFFF;
  Channels = NumberedChannels(80);
  const std::string name(3000, '&');  // 15,000 bytes escaped, in every link
  const std::string reply = Get("/list.htm?favid=1&p=0&name=" + name);
  EXPECT_LT(reply.size(), kReplyRoom);
  // The reply has to be nearly full as well, which rules out a page that was given up early.
  EXPECT_GT(reply.size(), kReplyRoom - 16000);
  EXPECT_EQ(reply.back(), '>');  // a whole piece ends it
  // Exchange appends by length, so stray zero bytes sent from the buffer would show up here.
  EXPECT_EQ(reply.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace nimbus
