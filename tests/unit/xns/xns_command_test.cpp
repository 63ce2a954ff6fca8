// The XNS command protocol: exact reply bytes for each command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "fakes/fake_host.h"
#include "plugin/state.h"
#include "stream/consumer.h"
#include "xns/xns_protocol.h"

namespace {

using nimbus::XnsConnectionState;
using nimbus::XnsOutcome;

std::string Pad(std::string text) {
  text.resize(32, ' ');
  return text;
}

// What the connection thread would send, one string per send.
struct Sent {
  XnsOutcome outcome;
  std::vector<std::string> sends;
};

Sent Send(std::string_view command, XnsConnectionState& state) {
  static nimbus::XnsReply reply;
  Sent sent{nimbus::HandleXnsCommand(command, state, reply), {}};
  nimbus::XnsPiece pieces[2];
  size_t count = nimbus::XnsSendPieces(reply, pieces);
  for (size_t i = 0; i < count; ++i)
    sent.sends.emplace_back(static_cast<const char*>(pieces[i].data), pieces[i].length);
  return sent;
}

// A channel-list sub-plug-in with three groups (one of them with id 0) and
// group pages that the tests name by id.
struct FakeList {
  static inline std::vector<uint32_t> tuned;

  static void Put(nimbus::ChannelListRecord* record, uint32_t id, const char* name) {
    nimbus::ChannelListEntry& e = record->entries[record->count++];
    std::memset(&e, 0, sizeof e);
    e.id = id;
    std::snprintf(e.name, sizeof e.name, "%s", name);
  }
  static int32_t IsConnected() { return 1; }
  static int32_t GetFavList(nimbus::ChannelListRecord* record, uint32_t) {
    Put(record, 1, "Essentials");
    Put(record, 0, "Nowhere");  // id 0: never a folder
    Put(record, 7, "Cinema");
    Put(record, 9, "Movies (HD)");
    return 1;
  }
  static inline std::vector<uint32_t> askedPages;
  static int32_t GetChList(uint32_t group, nimbus::ChannelListRecord* record, uint32_t page) {
    char name[65];
    askedPages.push_back(page);
    if (group == 10) {
      // 104 channels on two pages, as "All Channels" of the samples.
      if (page > 1) return 0;
      for (uint32_t i = page * 80; i < (page == 0 ? 80u : 104u); ++i) {
        std::snprintf(name, sizeof name, "Channel %u", i + 1);
        Put(record, i + 1, name);
      }
      return 2;
    }
    if (group == 11) {
      // Pages without end, of the longest names.
      for (uint32_t i = 0; i < 80; ++i) {
        std::snprintf(name, sizeof name, "%.*s%06u", 58,
                      "Endless Channel Name Endless Channel Name Endless Channel Name",
                      page * 80 + i);
        Put(record, 4000000000u - page * 80 - i, name);
      }
      return 0x7FFFFFFF;
    }
    if (page != 0) return 0;
    if (group == 7) {
      Put(record, 2, "Cinema AC3");
      Put(record, 40, "News (24h)");
    } else if (group == 8) {
      for (uint32_t i = 0; i < 80; ++i) {
        std::snprintf(name, sizeof name, "Long Channel Name %u", i + 1);
        Put(record, 100 + i, name);
      }
    }
    return record->count > 0;
  }
  static int32_t FillTpInfo(uint32_t id, void*) {
    tuned.push_back(id);
    return 0;  // no tuning data: the switch stops here
  }
};

const nimbus::SubPluginEntries kFakeEntries = {&FakeList::IsConnected, &FakeList::GetFavList,
                                               &FakeList::GetChList, &FakeList::FillTpInfo};

class XnsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    nimbus::Settings.EnableXNS.Store(1);
    nimbus::HostIsV5.Store(0);
    nimbus::UseSubPluginEntries(nullptr);
    FakeList::tuned.clear();
    SetTable({"BBC", "ARD", "ZDF"}, 1);
  }
  void TearDown() override {
    for (auto& s : states_) nimbus::CloseXnsFile(s);
    nimbus::UseSubPluginEntries(nullptr);
    nimbus::Settings.EnableXNS.Store(0);
  }

  static void SetTable(std::vector<std::string> names, uint16_t current) {
    std::vector<fakehost::Channel> channels;
    for (auto& n : names) channels.push_back({n});
    fakehost::SetChannels(channels, current);
    DVBParams(nimbus::HostParamBlock, nimbus::kReadChannelTableCode);
  }

  // Puts a pack into the ring, as the ingest does.
  static void Announce(const std::vector<uint8_t>& pack) {
    nimbus::Packs.Write(pack.data(), pack.size());
  }

  // A connection state that the fixture closes at the end of the test.
  XnsConnectionState& NewState() { return states_.emplace_back(); }

  void Opened(XnsConnectionState& state) {
    EXPECT_EQ(Send("OPEN,BBC.(0).mpg", state).sends,
              std::vector<std::string>{Pad("2147483647 OK")});
  }

  std::list<XnsConnectionState> states_;
};

TEST(XnsCommandTextTest, EndsAtNulAndLosesTrailingLineEnds) {
  struct Case {
    std::string received;
    std::string text;
  } cases[] = {
      {"HELLO XSTREAM 6.0\r\n", "HELLO XSTREAM 6.0"},
      {"HELLO XSTREAM 6.0\n", "HELLO XSTREAM 6.0"},
      {"HELLO XSTREAM 6.0\r\n\n\r", "HELLO XSTREAM 6.0"},
      {"\r\n", ""},
      {"", ""},
      {std::string("READ\0,0,100", 11), "READ"},  // text ends at its first NUL
      {"A\rB\n", "A\rB"},                         // only the end is trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nimbus::XnsCommandText(c.received.data(), c.received.size()), c.text)
        << "received: " << c.received;
  }
}

// Commands that need no open file and no sub-plug-in.
TEST_F(XnsCommandTest, RepliesWithoutOpenFile) {
  const std::string hello = "HELLO XBOX!";  // raw: 11 bytes, nothing after it
  struct Case {
    const char* command;
    XnsOutcome outcome;
    std::string reply;
  } cases[] = {
      {"HELLO XSTREAM 6.0", XnsOutcome::Raw, hello},
      {"HELLO XSTREAM 6.0 ", XnsOutcome::Raw, hello},  // not the whole text: unknown
      {"HELLO", XnsOutcome::Raw, hello},
      {"", XnsOutcome::Raw, hello},
      {"read,0,100", XnsOutcome::Raw, hello},  // verbs are case-sensitive
      {"READ,0,100", XnsOutcome::Line, Pad("-1 FILE NOT OPEN")},
      {"READ", XnsOutcome::Line, Pad("-1 FILE NOT OPEN")},
      {"CLSE", XnsOutcome::Line, Pad("-1 FILE NOT OPEN")},
      {"TELL", XnsOutcome::Line, Pad("-1 OK")},
      {"TELL,,,0", XnsOutcome::Line, Pad("-1 OK")},
      {"INFO,x", XnsOutcome::Line, Pad("-1 OK")},
      {"DBUG", XnsOutcome::Line, Pad("0 OK")},
      {"DBUGGING", XnsOutcome::Line, Pad("0 OK")},  // the verb is the first four characters
      {"DBU", XnsOutcome::Raw, hello},
  };
  for (const Case& c : cases) {
    XnsConnectionState state;
    Sent sent = Send(c.command, state);
    EXPECT_EQ(sent.outcome, c.outcome) << c.command;
    EXPECT_EQ(sent.sends, std::vector<std::string>{c.reply}) << c.command;
    EXPECT_FALSE(state.fileOpen) << c.command;
  }
  EXPECT_EQ(Pad("-1 FILE NOT OPEN").size(), 32u);
}

TEST_F(XnsCommandTest, ListingFromTheChannelTableWithoutSubPlugin) {
  const std::string items =
      "<SHARES>\n"
      "<ITEM><ATTRIB>128</ATTRIB><PATH>(BBC).(0).mpg</PATH></ITEM>\n"
      "<ITEM><ATTRIB>128</ATTRIB><PATH>ARD.(0).mpg</PATH></ITEM>\n"  // the current channel
      "<ITEM><ATTRIB>128</ATTRIB><PATH>(ZDF).(0).mpg</PATH></ITEM>\n"
      "</SHARES>";
  // Without a sub-plug-in the folder does not matter.
  for (const char* command : {"*CAT", "*CAT,BACK", "*CAT,,,BACK", "*CAT,Cinema.(7)"}) {
    XnsConnectionState state;
    Sent sent = Send(command, state);
    EXPECT_EQ(sent.outcome, XnsOutcome::LineAndBlock) << command;
    EXPECT_EQ(sent.sends,
              (std::vector<std::string>{Pad(std::to_string(items.size()) + " OK"), items}))
        << command;
  }

  // A table not yet read is empty; an index of 0xFFFF counts as the first.
  SetTable({}, 0);
  XnsConnectionState state;
  EXPECT_EQ(Send("*CAT", state).sends[1], "<SHARES>\n</SHARES>");
  SetTable({"BBC", "ARD"}, 0xFFFF);
  EXPECT_EQ(Send("*CAT", state).sends[1],
            "<SHARES>\n"
            "<ITEM><ATTRIB>128</ATTRIB><PATH>BBC.(0).mpg</PATH></ITEM>\n"
            "<ITEM><ATTRIB>128</ATTRIB><PATH>(ARD).(0).mpg</PATH></ITEM>\n"
            "</SHARES>");
}

TEST_F(XnsCommandTest, ListingFromTheSubPlugin) {
  nimbus::UseSubPluginEntries(&kFakeEntries);
  const std::string top =
      "<SHARES>\n"
      "<ITEM><ATTRIB>16</ATTRIB><PATH>Essentials.(1)</PATH></ITEM>\n"
      "<ITEM><ATTRIB>16</ATTRIB><PATH>Cinema.(7)</PATH></ITEM>\n"
      "<ITEM><ATTRIB>16</ATTRIB><PATH>Movies (HD).(9)</PATH></ITEM>\n"
      "<ITEM><ATTRIB>128</ATTRIB><PATH>ARD.(0).mpg</PATH></ITEM>\n"
      "</SHARES>";
  const std::string group7 =
      "<SHARES>\n"
      "<ITEM><ATTRIB>128</ATTRIB><PATH>Cinema AC3.(2).mpg</PATH></ITEM>\n"
      "<ITEM><ATTRIB>128</ATTRIB><PATH>News (24h).(40).mpg</PATH></ITEM>\n"
      "</SHARES>";
  struct Case {
    const char* command;
    const std::string& listing;
  } cases[] = {
      {"*CAT", top},
      {"*CAT,BACK", top},
      {"*CAT,Cinema.(7)", group7},
      {"*CAT,,Cinema.(7),", group7},
      {"*CAT,Anything.(7)", group7},  // only the id counts
      {"*CAT,Movies (HD).(9)", top},  // a parenthesis in the name hides the id
      {"*CAT,(7)", top},              // nothing before the parenthesis
      {"*CAT,Cinema", top},           // no id at all
  };
  for (const Case& c : cases) {
    XnsConnectionState state;
    Sent sent = Send(c.command, state);
    EXPECT_EQ(sent.sends,
              (std::vector<std::string>{Pad(std::to_string(c.listing.size()) + " OK"), c.listing}))
        << c.command;
  }

  // An empty group, and the current channel of a table not read yet.
  SetTable({}, 0);
  XnsConnectionState state;
  EXPECT_EQ(Send("*CAT,Empty.(5)", state).sends[1], "<SHARES>\n</SHARES>");
  EXPECT_EQ(Send("*CAT", state).sends[1],
            "<SHARES>\n"
            "<ITEM><ATTRIB>16</ATTRIB><PATH>Essentials.(1)</PATH></ITEM>\n"
            "<ITEM><ATTRIB>16</ATTRIB><PATH>Cinema.(7)</PATH></ITEM>\n"
            "<ITEM><ATTRIB>16</ATTRIB><PATH>Movies (HD).(9)</PATH></ITEM>\n"
            "<ITEM><ATTRIB>128</ATTRIB><PATH>.(0).mpg</PATH></ITEM>\n"
            "</SHARES>");
}

std::string ChannelItem(const std::string& name, uint32_t id) {
  return "<ITEM><ATTRIB>128</ATTRIB><PATH>" + name + ".(" + std::to_string(id) +
         ").mpg</PATH></ITEM>\n";
}

// Every channel of a group is listed, on every page of it: 80 long names
// (more than 4096 bytes), and a group of two pages.
TEST_F(XnsCommandTest, ListingHoldsEveryChannelOfTheGroup) {
  nimbus::UseSubPluginEntries(&kFakeEntries);
  struct Case {
    const char* command;
    uint32_t first, last, idBase;
    const char* prefix;
  } cases[] = {
      {"*CAT,Long.(8)", 1, 80, 99, "Long Channel Name "},
      {"*CAT,All Channels.(10)", 1, 104, 0, "Channel "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    XnsConnectionState state;
    Sent sent = Send(tc.command, state);
    ASSERT_EQ(sent.sends.size(), 2u);
    std::string expected = "<SHARES>\n";
    for (uint32_t i = tc.first; i <= tc.last; ++i)
      expected += ChannelItem(tc.prefix + std::to_string(i), tc.idBase + i);
    expected += "</SHARES>";
    EXPECT_GT(expected.size(), 4096u);
    EXPECT_EQ(sent.sends[0], Pad(std::to_string(expected.size()) + " OK"));
    EXPECT_EQ(sent.sends[1], expected);
  }
}

// A group without end: the listing stops at its room with the last whole
// item that fits, and at a bounded number of pages.
TEST_F(XnsCommandTest, ListingOfAGroupWithoutEndIsBounded) {
  nimbus::UseSubPluginEntries(&kFakeEntries);
  FakeList::askedPages.clear();
  XnsConnectionState state;
  Sent sent = Send("*CAT,Endless.(11)", state);
  ASSERT_EQ(sent.sends.size(), 2u);
  const std::string& listing = sent.sends[1];
  EXPECT_EQ(sent.sends[0], Pad(std::to_string(listing.size()) + " OK"));
  EXPECT_LE(listing.size(), nimbus::kXnsListingSize);
  EXPECT_GT(listing.size(), nimbus::kXnsListingSize - 200);
  EXPECT_LE(FakeList::askedPages.size(), nimbus::kXnsMaxListedPages);
  EXPECT_EQ(listing.substr(listing.size() - 9), "</SHARES>");
  // Whole items, in list order.
  size_t items = 0;
  for (size_t at = listing.find("<ITEM>"); at != std::string::npos;
       at = listing.find("<ITEM>", at + 1))
    ++items;
  char name[65];
  std::snprintf(name, sizeof name, "%.*s%06zu", 58,
                "Endless Channel Name Endless Channel Name Endless Channel Name", items - 1);
  EXPECT_EQ(listing.substr(listing.size() - 9 - ChannelItem(name, 0).size() - 9),
            ChannelItem(name, static_cast<uint32_t>(4000000000u - (items - 1))) + "</SHARES>");
  EXPECT_GT(items, 450u);
}

TEST_F(XnsCommandTest, OpenSwitchesByTheIdInTheName) {
  nimbus::UseSubPluginEntries(&kFakeEntries);
  struct Case {
    const char* command;
    std::vector<uint32_t> tuned;
  } cases[] = {
      {"OPEN,Cinema AC3.(2).mpg", {2}},
      {"OPEN,,Cinema AC3.(2).mpg", {2}},
      {"OPEN,Cinema.(7)", {7}},            // a folder name switches too
      {"OPEN,ARD.(0).mpg", {}},            // the current channel: no switch
      {"OPEN,(ZDF).(0).mpg", {}},          // another table channel: no switch
      {"OPEN,Movies (HD).(9)", {}},        // a parenthesis in the name hides the id
      {"OPEN,News (24h).(40).mpg", {24}},  // the first parenthesis is the one read
      {"OPEN", {}},
  };
  for (const Case& c : cases) {
    FakeList::tuned.clear();
    XnsConnectionState& state = NewState();
    EXPECT_EQ(Send(c.command, state).sends, std::vector<std::string>{Pad("2147483647 OK")})
        << c.command;
    EXPECT_EQ(FakeList::tuned, c.tuned) << c.command;
    EXPECT_TRUE(state.fileOpen) << c.command;
    nimbus::CloseXnsFile(state);
  }
}

TEST_F(XnsCommandTest, OpenAndCloseKeepOneRegistrationPerConnection) {
  const int32_t consumersBefore = nimbus::ConsumerCount.Load();
  XnsConnectionState& state = NewState();
  Opened(state);
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 1);
  EXPECT_EQ(nimbus::ConsumerCount.Load(), consumersBefore + 1);
  // A second open on the same connection registers nothing new.
  EXPECT_EQ(Send("OPEN,BBC.(0).mpg", state).sends, std::vector<std::string>{Pad("2147483647 OK")});
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 1);
  EXPECT_EQ(Send("CLSE", state).sends, std::vector<std::string>{Pad("0 OK")});
  EXPECT_FALSE(state.fileOpen);
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 0);
  EXPECT_EQ(nimbus::ConsumerCount.Load(), consumersBefore);
  EXPECT_EQ(Send("CLSE", state).sends, std::vector<std::string>{Pad("-1 FILE NOT OPEN")});
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 0);
}

TEST_F(XnsCommandTest, SixthOpenIsRefused) {
  XnsConnectionState* states[6];
  for (auto*& state : states) state = &NewState();
  for (int i = 0; i < 5; ++i) Opened(*states[i]);
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 5);
  Sent refused = Send("OPEN,BBC.(0).mpg", *states[5]);
  EXPECT_EQ(refused.sends, std::vector<std::string>{Pad("-1 ERROR PERMISSION DENIED")});
  EXPECT_EQ(refused.sends[0].substr(26), std::string(6, ' '));
  EXPECT_FALSE(states[5]->fileOpen);
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 5);
  // Once one closes, the sixth gets its turn.
  Send("CLSE", *states[0]);
  Opened(*states[5]);
  EXPECT_EQ(nimbus::XnsOpenCount.Load(), 5);
}

TEST_F(XnsCommandTest, ReadReturnsOnePackCutToTheWantedLength) {
  XnsConnectionState& state = NewState();
  Opened(state);
  std::vector<uint8_t> pack(2048);
  for (size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<uint8_t>(i * 7);
  const uint8_t header[] = {0x00, 0x00, 0x01, 0xBA};  // pack start code
  std::memcpy(pack.data(), header, sizeof header);
  const std::string packText(pack.begin(), pack.end());

  Announce(pack);
  Sent whole = Send("READ,0,65536", state);
  EXPECT_EQ(whole.outcome, XnsOutcome::Block);
  // Line and data in one send.
  EXPECT_EQ(whole.sends, std::vector<std::string>{Pad("2048 OK") + packText});

  Announce(pack);
  Sent cut = Send("READ,,12345,,100", state);
  EXPECT_EQ(cut.sends, std::vector<std::string>{Pad("100 OK") + packText.substr(0, 100)});
  // Each pack once: with no newer pack, the next read finds none.
  EXPECT_EQ(Send("READ,0,65536", state).sends, std::vector<std::string>{Pad("0 OK")});
}

TEST_F(XnsCommandTest, ReadWithoutPackOrLength) {
  XnsConnectionState& state = NewState();
  Opened(state);
  // No length, or one that is not positive: the greeting.
  for (const char* command : {"READ,0,0", "READ,0,-5", "READ,0", "READ", "READ,0,abc"}) {
    EXPECT_EQ(Send(command, state).sends, std::vector<std::string>{"HELLO XBOX!"}) << command;
  }
  // No pack within 500 ms: "0 OK", and the file stays open.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("READ,0,100", state).sends, std::vector<std::string>{Pad("0 OK")});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(state.fileOpen);
  // With the server stopped a read gets no answer, at once.
  nimbus::Settings.EnableXNS.Store(0);
  Announce(std::vector<uint8_t>(64, 1));
  start = std::chrono::steady_clock::now();
  Sent stopped = Send("READ,0,100", state);
  EXPECT_EQ(stopped.outcome, XnsOutcome::Nothing);
  EXPECT_TRUE(stopped.sends.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
