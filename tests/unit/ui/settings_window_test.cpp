// The settings window on the headless back end: the check that copies the
// window into Settings, the command table, opening and the address list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/dialog.h"
#include "platform/testing.h"
#include "plugin/lifecycle.h"
#include "plugin/state.h"
#include "plugin/testing.h"
#include "ui/dialog_templates.h"
#include "ui/settings_dialog.h"
#include "ui/testing.h"

namespace nimbus {
namespace {

using platform::DialogHandle;

// The tests compare these texts whole with the recorded box text, so each must match the window's
// own string character for character, its spelling included.
constexpr char kUdpMessage[] =
    "Invalid UDP/RTP port. Port must be in range 1024-65530 and even. Recomended value is "
    "5000.";
constexpr char kAddressMessage[] = "Invalid IP address";
constexpr char kXnsMessage[] =
    "Invalid XNS port. Port must be in range 1-65535. Recomended value is 1400.";
constexpr char kHttpMessage[] =
    "Invalid HTTP port. Port must be in range 1-65535. Recomended value is 8000.";
constexpr char kSameMessage[] = "XNS port and HTTP port can not be the same.";

// What the window called in other folders, with the settings that each call
// found, so that a test sees whether the check ran before it.
std::vector<std::string> CallLog;
// Flips the flag as well as logging, because the button text follows BroadcastActive and the tests
// read that text after a click.
void RecordToggle() {
  BroadcastActive.Store(BroadcastActive.Load() ? 0 : 1);
  CallLog.push_back("toggle");
}
// The enable value shows whether the check had already copied the clicked box into Settings: after
// a reset it is 0, so "enable=1" means the copy came first.
void RecordXns() {
  CallLog.push_back("xns enable=" + std::to_string(Settings.EnableXNS.Load()) +
                    " http_port=" + std::to_string(Settings.HTTP_PORT.Load()));
}
void RecordHttp() {
  CallLog.push_back("http enable=" + std::to_string(Settings.EnableHTTP.Load()) +
                    " http_port=" + std::to_string(Settings.HTTP_PORT.Load()));
}
// Reports success without touching a file or the error string, so OK goes on to close the window.
bool RecordSave(std::string*) {
  CallLog.push_back("save");
  return true;
}

// The value starts zeroed, so text that does not parse still gives a defined result. The address
// is held in network byte order.
in_addr Dotted(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}
std::optional<std::vector<in_addr>> ThreeAddresses() {
  return std::vector<in_addr>{Dotted("10.1.2.3"), Dotted("192.168.7.9"), Dotted("127.0.0.1")};
}
// An empty optional means that the lookup itself failed, which is a different answer from a list
// with no addresses in it.
std::optional<std::vector<in_addr>> NoResolution() {
  return std::nullopt;
}

// Its address serves as a module handle that is not null, which a window needs to open. The value
// 0 is not used.
const int kModuleAnchor = 0;

// Gives each test the headless back end, default settings and hooks that log instead of acting.
// The state it changes is global to the process, so SetUp brings it to a known start and TearDown
// puts the hooks and the module handle back.
class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ChooseDialogBackend(platform::DialogBackend::Headless);
    platform::SetMessageBoxHandler(nullptr);
    // The result is dropped on purpose: taking the boxes empties the record, so a box left by an
    // earlier test is not counted in this one.
    platform::TakeMessageBoxes();
    Settings.Reset();
    BroadcastActive.Store(0);
    // Set again for each test because one of them lowers it to 1200 and TearDown does not put it
    // back.
    MaxMessageSize.Store(65507);
    DatagramLimit.Store(0);
    savedModule_ = ModuleHandle;
    ModuleHandle = &kModuleAnchor;
    savedHooks_ = UiHooks;
    // Filled by position, so the order must follow the members of UiTestHooks: toggle, XNS, HTTP,
    // save, address source. Tests that need the real save or another address list replace that one
    // member afterwards.
    UiHooks = {&RecordToggle, &RecordXns, &RecordHttp, &RecordSave, &ThreeAddresses};
    CallLog.clear();
  }
  void TearDown() override {
    // The window goes first, while the test's hooks and module handle are still in place. Tests
    // that have already closed it come through here too.
    CloseSettingsDialog();
    platform::SetMessageBoxHandler(nullptr);
    UiHooks = savedHooks_;
    ModuleHandle = savedModule_;
    Settings.Reset();
    BroadcastActive.Store(0);
    Lifecycle.Store(Phase::Running);  // a test that closes the plug-in
  }

  // OpenSettingsDialog returns nothing, so the handle is read from the global. It is null when no
  // window could be made, and it is the existing window when one is already open.
  DialogHandle Open() {
    OpenSettingsDialog();
    return SettingsDialog.Load();
  }
  // Returns a std::string so that the text outlives the local buffer and EXPECT_EQ against a
  // literal compares characters, not pointers.
  static std::string Box(DialogHandle d, int id) {
    char text[64];
    platform::GetItemText(d, id, text, sizeof text);
    return text;
  }

  platform::ModuleHandle savedModule_;
  UiTestHooks savedHooks_;
};

// ---------------------------------------------------------------------------
// The check, field by field. Each case types into the boxes of a freshly
// opened window (which shows the defaults) and runs the check once.

struct Expect {
  // The control's id in the template: 10 address, 11 UDP port, 12 TTL, 13 XNS port, 14 HTTP port,
  // and 40, 41 and 42 the audio, video and PMT PIDs. The same pair serves for text to type and for
  // text to expect.
  int id;
  const char* text;
};
// One row of the table. Boxes that are not typed into keep their defaults, so a row fails the
// check just through the fields it names.
struct ValidateCase {
  const char* what;
  std::vector<Expect> typed;
  bool result;
  const char* message;        // nullptr: no box
  std::vector<Expect> boxes;  // box texts afterwards
  const char* udpPort;        // nullptr: not checked
  const char* udpAddress;
  // Signed, so that -1 can mean "not checked" while 0 stays a value that could be expected.
  int64_t ttl, audio, video, pmt, xns, http;  // -1: not checked
};

// The rows also pin the order of the check, which stops at the first bad field. A bad UDP port
// leaves the TTL at 1 although 20 was typed, and a bad address leaves the audio PID at 33 although
// 500 was typed. Fields before the failure are already applied: XNS port 1500 is kept when the
// HTTP port is -8000.
TEST_F(SettingsWindowTest, ValidateSettingsCorrectsEachFieldToItsFixedValue) {
  // clang-format off
  const ValidateCase cases[] = {
      {"lowest UDP port", {{11, "1024"}}, true, nullptr, {{11, "1024"}}, "1024", nullptr,
       -1, -1, -1, -1, -1, -1},
      {"highest UDP port", {{11, "65530"}}, true, nullptr, {{11, "65530"}}, "65530", nullptr,
       -1, -1, -1, -1, -1, -1},
      {"UDP port below range", {{11, "1023"}}, false, kUdpMessage, {{11, "5000"}}, "5000",
       nullptr, -1, -1, -1, -1, -1, -1},
      {"UDP port above range", {{11, "65531"}}, false, kUdpMessage, {{11, "5000"}}, "5000",
       nullptr, -1, -1, -1, -1, -1, -1},
      {"UDP port even but above range", {{11, "65532"}}, false, kUdpMessage, {{11, "5000"}},
       "5000", nullptr, -1, -1, -1, -1, -1, -1},
      {"odd UDP port", {{11, "5001"}}, false, kUdpMessage, {{11, "5000"}}, "5000", nullptr,
       -1, -1, -1, -1, -1, -1},
      {"leading zero kept as typed", {{11, "05000"}}, true, nullptr, {{11, "05000"}}, "05000",
       nullptr, -1, -1, -1, -1, -1, -1},
      {"name replaced by its address", {{10, "localhost"}}, true, nullptr,
       {{10, "127.0.0.1"}}, nullptr, "127.0.0.1", -1, -1, -1, -1, -1, -1},
      {"name that does not resolve", {{10, "nohost.invalid"}}, false, kAddressMessage,
       {{10, "nohost.invalid"}}, nullptr, "nohost.invalid", -1, -1, -1, -1, -1, -1},
      {"TTL 63 stays", {{12, "63"}}, true, nullptr, {{12, "63"}}, nullptr, nullptr, 63, -1, -1,
       -1, -1, -1},
      {"TTL 64 becomes 63", {{12, "64"}}, true, nullptr, {{12, "63"}}, nullptr, nullptr, 63,
       -1, -1, -1, -1, -1},
      {"TTL 300 keeps its low 8 bits", {{12, "300"}}, true, nullptr, {{12, "300"}}, nullptr,
       nullptr, 44, -1, -1, -1, -1, -1},
      {"TTL -1 becomes 63", {{12, "-1"}}, true, nullptr, {{12, "63"}}, nullptr, nullptr, 63,
       -1, -1, -1, -1, -1},
      {"audio PID 8189 stays", {{40, "8189"}}, true, nullptr, {{40, "8189"}}, nullptr, nullptr,
       -1, 8189, 34, 32, -1, -1},
      {"audio PID 8190 becomes 33", {{40, "8190"}}, true, nullptr, {{40, "33"}}, nullptr,
       nullptr, -1, 33, 34, 32, -1, -1},
      {"video PID equal to audio", {{40, "100"}, {41, "100"}}, true, nullptr, {{41, "101"}},
       nullptr, nullptr, -1, 100, 101, 32, -1, -1},
      {"PMT PID 31", {{40, "300"}, {41, "200"}, {42, "31"}}, true, nullptr, {{42, "199"}},
       nullptr, nullptr, -1, 300, 200, 199, -1, -1},
      {"XNS port 0", {{13, "0"}}, false, kXnsMessage, {{13, "1400"}}, nullptr, nullptr, -1, -1,
       -1, -1, 1400, 8000},
      {"HTTP port 65536", {{14, "65536"}}, false, kHttpMessage, {{14, "8000"}}, nullptr,
       nullptr, -1, -1, -1, -1, 1400, 8000},
      {"negative HTTP port", {{13, "1500"}, {14, "-8000"}}, false, kHttpMessage,
       {{14, "8000"}}, nullptr, nullptr, -1, -1, -1, -1, 1500, 8000},
      {"both ports 8000", {{13, "8000"}, {14, "8000"}}, false, kSameMessage,
       {{13, "1400"}, {14, "8000"}}, nullptr, nullptr, -1, -1, -1, -1, 1400, 8000},
      {"bad UDP port leaves a changed TTL unapplied", {{11, "1023"}, {12, "20"}}, false,
       kUdpMessage, {{11, "5000"}, {12, "20"}}, "5000", nullptr, 1, -1, -1, -1, -1, -1},
      {"bad address leaves later fields unapplied", {{10, "nohost.invalid"}, {40, "500"}},
       false, kAddressMessage, {{40, "500"}}, nullptr, nullptr, -1, 33, -1, -1, -1, -1},
  };
  // clang-format on
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.what);
    Settings.Reset();
    // The old window must go before Open, since a second opening leaves an existing window as it
    // is, with the last row's texts. The reset comes earlier still because the boxes are filled
    // from Settings on opening.
    CloseSettingsDialog();
    DialogHandle d = Open();
    ASSERT_NE(d, nullptr);
    // Drops anything recorded up to here, so the count below belongs to the check alone.
    platform::TakeMessageBoxes();
    for (const Expect& t : c.typed) platform::SetItemText(d, t.id, t.text);

    // Called directly rather than through OK, which would close the window after a good check and
    // leave no boxes to read.
    EXPECT_EQ(ValidateSettings(), c.result);

    auto boxes = platform::TakeMessageBoxes();
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      // One box for each failed check. The assertion must stop the test on any other count,
      // because boxes[0] is read next.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.message);
      EXPECT_EQ(boxes[0].caption, "Error");
      EXPECT_EQ(boxes[0].type, platform::kMbOk | platform::kMbIconError);
      // The recorded owner is the window's handle as a number, which shows that the box belongs to
      // the settings window.
      EXPECT_EQ(boxes[0].ownerSerial, reinterpret_cast<uintptr_t>(d));
    }
    for (const Expect& b : c.boxes) EXPECT_EQ(Box(d, b.id), b.text) << "box " << b.id;
    if (c.udpPort) {
      EXPECT_STREQ(Settings.Get(TextKey::UDPPort).text, c.udpPort);
    }
    // A name that does not resolve still ends up in Settings as typed, even though the check
    // returns false.
    if (c.udpAddress) {
      EXPECT_STREQ(Settings.Get(TextKey::UDPAddress).text, c.udpAddress);
    }
    // The TTL is cut to 8 bits before its limit is applied: 300 - 256 = 44, which is below 64 and
    // stays, while the box goes on showing 300. Typing -1 gives 255 in 8 bits, which is over the
    // limit and becomes 63 in both places.
    if (c.ttl >= 0) {
      EXPECT_EQ(Settings.mcTTL.Load(), c.ttl);
    }
    if (c.audio >= 0) {
      EXPECT_EQ(Settings.AUDIO_PID.Load(), c.audio);
    }
    // Clashing PIDs move relative to the others: audio 100 with video 100 gives video 100 + 1 =
    // 101.
    if (c.video >= 0) {
      EXPECT_EQ(Settings.VIDEO_PID.Load(), c.video);
    }
    // With audio 300 and video 200, a PMT PID of 31 becomes 200 - 1 = 199, one below the lower of
    // the two.
    if (c.pmt >= 0) {
      EXPECT_EQ(Settings.PMT_PID.Load(), c.pmt);
    }
    if (c.xns >= 0) {
      EXPECT_EQ(Settings.XNS_PORT.Load(), c.xns);
    }
    if (c.http >= 0) {
      EXPECT_EQ(Settings.HTTP_PORT.Load(), c.http);
    }
  }
}

TEST_F(SettingsWindowTest, ValidateSettingsCopiesTheChoicesOfAGoodWindow) {
  DialogHandle d = Open();
  // Stored after the window is open, so the 1200 expected in DatagramLimit cannot have been read
  // during opening.
  MaxMessageSize.Store(1200);
  platform::ClickItem(d, kIdRtp);
  platform::ClickItem(d, kIdElementary);
  platform::ClickItem(d, kIdAudioOnly);
  // Sets the mark without running the button's command. A click would run the check at once and
  // call the XNS hook, and the log expected to be empty at the end would hold an entry.
  platform::CheckItem(d, kIdEnableXns, true);
  platform::SelectItemEntry(d, kIdNicList, 1);
  platform::SetItemText(d, kIdAddress, "239.5.6.7");
  platform::SetItemText(d, kIdXnsPort, "1401");
  platform::SetItemText(d, kIdHttpPort, "8080");
  EXPECT_TRUE(ValidateSettings());
  // For mcProto, 1 is RTP and 0 is UDP. For mcStreamType, 0 is the elementary stream.
  EXPECT_EQ(Settings.mcProto.Load(), 1u);
  EXPECT_EQ(Settings.mcStreamType.Load(), 0u);
  EXPECT_EQ(Settings.AudioOnlyStream.Load(), 1u);
  EXPECT_EQ(Settings.EnableXNS.Load(), 1u);
  EXPECT_EQ(Settings.EnableHTTP.Load(), 0u);
  EXPECT_STREQ(Settings.Get(TextKey::BindAddress).text, "192.168.7.9");
  EXPECT_STREQ(Settings.Get(TextKey::UDPAddress).text, "239.5.6.7");
  EXPECT_EQ(Settings.XNS_PORT.Load(), 1401u);
  EXPECT_EQ(Settings.HTTP_PORT.Load(), 8080u);
  EXPECT_EQ(DatagramLimit.Load(), 1200u);
  EXPECT_TRUE(CallLog.empty());  // the check itself starts nothing
}

// ---------------------------------------------------------------------------
// Opening.

TEST_F(SettingsWindowTest, OpeningShowsTheSettings) {
  // The numbers and texts stored here differ from the defaults (TTL 1, PIDs 33, 34 and 32, ports
  // 5000, 1400 and 8000), so a box filled from a default instead of from Settings shows up as a
  // mismatch.
  Settings.mcProto.Store(1);
  Settings.mcStreamType.Store(0);
  Settings.mcTTL.Store(7);
  Settings.AUDIO_PID.Store(100);
  Settings.VIDEO_PID.Store(101);
  Settings.PMT_PID.Store(99);
  Settings.Set(TextKey::UDPAddress, "239.1.2.3");
  Settings.Set(TextKey::UDPPort, "6000");
  Settings.AudioOnlyStream.Store(1);
  Settings.EnableHTTP.Store(1);
  Settings.AlwaysBroadcast.Store(1);
  Settings.XNS_PORT.Store(1500);
  Settings.HTTP_PORT.Store(8081);
  BroadcastActive.Store(1);
  DialogHandle d = Open();
  ASSERT_NE(d, nullptr);
  platform::DialogSnapshot s;
  ASSERT_TRUE(platform::SnapshotDialog(d, &s));
  EXPECT_EQ(s.title, "Live Nimbusrelayer v0.12.");
  EXPECT_TRUE(s.visible);
  struct Want {
    int id;
    const char* text;
  } texts[] = {{10, "239.1.2.3"}, {11, "6000"}, {12, "7"},  {13, "1500"}, {14, "8081"},
               {40, "100"},       {41, "101"},  {42, "99"}, {51, "0"},    {3, "STOP BROADCAST"}};
  for (const Want& w : texts) EXPECT_EQ(Box(d, w.id), w.text) << "box " << w.id;
  EXPECT_TRUE(platform::IsItemChecked(d, kIdElementary));
  EXPECT_FALSE(platform::IsItemChecked(d, kIdTransport));
  EXPECT_FALSE(platform::IsItemChecked(d, kIdUdp));
  EXPECT_TRUE(platform::IsItemChecked(d, kIdRtp));
  EXPECT_TRUE(platform::IsItemChecked(d, kIdAudioOnly));
  EXPECT_FALSE(platform::IsItemChecked(d, kIdEnableXns));
  EXPECT_TRUE(platform::IsItemChecked(d, kIdEnableHttp));
  EXPECT_TRUE(platform::IsItemChecked(d, kIdAlwaysBroadcast));
  // The button is disabled because AlwaysBroadcast is on. Its text still follows BroadcastActive.
  EXPECT_FALSE(platform::IsItemEnabled(d, kIdStartBroadcast));
  EXPECT_EQ(platform::SendItemMessage(d, kIdMeterBar, platform::kPbmGetPos, 0, 0), 0);
  // A second call leaves the one window as it is.
  OpenSettingsDialog();
  EXPECT_EQ(SettingsDialog.Load(), d);
  EXPECT_EQ(platform::OpenDialogs().size(), 1u);
}

// Order matters beyond looks: snapshots list the controls by position, and other tests read index
// 33 as the address list. The many controls with id 0 cannot be told apart by id at all.
TEST_F(SettingsWindowTest, TemplateHoldsAllControlsInOrder) {
  ASSERT_EQ(kMcSetupTemplate.controlCount, 41u);
  const int ids[] = {0, 0, 0,  10, 11, 0, 12, 0,  13, 0, 14, 0, 30, 31, 0, 20, 21, 61, 62, 0, 0,
                     0, 0, 40, 41, 42, 0, 50, 51, 0,  0, 60, 0, 70, 0,  0, 0,  33, 3,  1,  2};
  for (size_t i = 0; i < 41; ++i) EXPECT_EQ(kMcSetupTemplate.controls[i].id, ids[i]) << i;
  EXPECT_NE(platform::FindDialogTemplate("MCSETUP"), nullptr);
  EXPECT_EQ(platform::FindDialogTemplate("ChChange"), &kChChangeTemplate);
  // The settings window at base units 6 x 13 keeps the template's proportions.
  DialogHandle d = Open();
  platform::DialogSnapshot s;
  ASSERT_TRUE(platform::SnapshotDialog(d, &s));
  EXPECT_EQ(s.rect.w, 452);
  EXPECT_EQ(s.rect.h, 336);
  // Horizontal dialog units are quarters of the base width, so 246 * 6 / 4 = 369.
  EXPECT_EQ(s.controls[40].rect.x, 369);  // Cancel at x 246
}

// ---------------------------------------------------------------------------
// The address list.

TEST_F(SettingsWindowTest, NicListSelectsBindAddressOrTheFirst) {
  // A bind address found in the list selects its entry. One that is not found, or is not an
  // address at all, selects entry 0 and is overwritten by it. When the lookup fails, the list
  // stays empty, the selection is -1 and the old setting is kept.
  struct Case {
    const char* bindBefore;
    LocalAddressSource source;
    size_t entries;
    int selected;
    const char* bindAfter;
  } cases[] = {
      {"192.168.7.9", &ThreeAddresses, 3, 1, "192.168.7.9"},
      {"127.0.0.1", &ThreeAddresses, 3, 2, "127.0.0.1"},
      {"172.16.0.1", &ThreeAddresses, 3, 0, "10.1.2.3"},
      {"not dotted", &ThreeAddresses, 3, 0, "10.1.2.3"},
      {"172.16.0.1", &NoResolution, 0, -1, "172.16.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindBefore);
    // The list is filled on opening, so the old window has to be closed and both inputs set before
    // the next Open.
    CloseSettingsDialog();
    Settings.Set(TextKey::BindAddress, c.bindBefore);
    UiHooks.LocalAddresses = c.source;
    DialogHandle d = Open();
    platform::DialogSnapshot s;
    ASSERT_TRUE(platform::SnapshotDialog(d, &s));
    const platform::ControlSnapshot& list = s.controls[33];
    // Guards the fixed index above: if the template is reordered, the test stops here instead of
    // judging some other control.
    ASSERT_EQ(list.id, kIdNicList);
    EXPECT_EQ(list.entries.size(), c.entries);
    EXPECT_EQ(list.selection, c.selected);
    // Nothing was clicked and no check ran, so a changed bind address comes from opening the
    // window.
    EXPECT_STREQ(Settings.Get(TextKey::BindAddress).text, c.bindAfter);
  }
}

// Uses the real lookup and no fixture, so the result depends on the machine, whose host name must
// resolve.
TEST(NicListSystemTest, ListsOwnAddressesWithoutDuplicates) {
  auto list = SystemLocalAddresses();
  ASSERT_TRUE(list.has_value()) << "the host name does not resolve";
  ASSERT_FALSE(list->empty());
  for (size_t i = 0; i < list->size(); ++i)
    for (size_t j = i + 1; j < list->size(); ++j) EXPECT_NE((*list)[i].s_addr, (*list)[j].s_addr);
  // When the name gives loopback only, every interface that is up is listed
  // as well, so that a real card can be picked.
  for (const in_addr& a : *list) {
    if ((ntohl(a.s_addr) >> 24) != 127) return;  // the name gave a real address
  }
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address, and one of another family is not a sockaddr_in, so
    // both are passed over before the cast below.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    bool listed = false;
    for (const in_addr& b : *list) listed = listed || b.s_addr == a.s_addr;
    // An expectation rather than an assertion, so a failure does not leave the function before the
    // interface list is freed.
    EXPECT_TRUE(listed) << i->ifa_name;
  }
  freeifaddrs(interfaces);
}

// ---------------------------------------------------------------------------
// The command table.

TEST_F(SettingsWindowTest, BroadcastButtonTogglesAndShowsTheNewState) {
  DialogHandle d = Open();
  EXPECT_EQ(Box(d, kIdStartBroadcast), "START BROADCAST");
  ASSERT_TRUE(platform::ClickItem(d, kIdStartBroadcast));
  // The flag is flipped by RecordToggle. The window then has to read it back to show the new text.
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  EXPECT_EQ(Box(d, kIdStartBroadcast), "STOP BROADCAST");
  ASSERT_TRUE(platform::ClickItem(d, kIdStartBroadcast));
  EXPECT_EQ(Box(d, kIdStartBroadcast), "START BROADCAST");
  EXPECT_EQ(CallLog, (std::vector<std::string>{"toggle", "toggle"}));
}

// The rule behind the four rows is that a toggle happens when the new mark and the running state
// disagree. Checking while running or clearing while stopped finds them in agreement, so just the
// button's enabled state changes.
TEST_F(SettingsWindowTest, AlwaysBroadcastStartsStopsAndHoldsTheButton) {
  struct Case {
    const char* what;
    bool runningAtOpen;
    bool checkedAtOpen;
    bool checkedAfter;
    size_t toggles;
    uint32_t runningAfter;
    const char* buttonText;
    bool buttonEnabled;
  } cases[] = {
      {"checked while stopped starts", false, false, true, 1, 1, "STOP BROADCAST", false},
      {"cleared while running stops", true, true, false, 1, 0, "START BROADCAST", true},
      {"checked while running only disables", true, false, true, 0, 1, "STOP BROADCAST", false},
      {"cleared while stopped only enables", false, true, false, 0, 0, "START BROADCAST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseSettingsDialog();
    CallLog.clear();
    BroadcastActive.Store(c.runningAtOpen ? 1 : 0);
    Settings.AlwaysBroadcast.Store(c.checkedAtOpen ? 1 : 0);
    DialogHandle d = Open();
    // The click flips the mark itself, so the starting mark must come from the setting stored
    // before opening.
    ASSERT_TRUE(platform::ClickItem(d, kIdAlwaysBroadcast));
    EXPECT_EQ(platform::IsItemChecked(d, kIdAlwaysBroadcast), c.checkedAfter);
    // The setting follows the click at once, without OK.
    EXPECT_EQ(Settings.AlwaysBroadcast.Load(), c.checkedAfter ? 1u : 0u);
    EXPECT_EQ(CallLog.size(), c.toggles);
    EXPECT_EQ(BroadcastActive.Load(), c.runningAfter);
    EXPECT_EQ(Box(d, kIdStartBroadcast), c.buttonText);
    EXPECT_EQ(platform::IsItemEnabled(d, kIdStartBroadcast), c.buttonEnabled);
  }
}

TEST_F(SettingsWindowTest, ServerBoxesCheckTheWindowThenApplyTheServer) {
  DialogHandle d = Open();
  // HTTP port 0 brings the HTTP message and 8000, and XNS starts all the same.
  platform::SetItemText(d, kIdHttpPort, "0");
  // The click runs the check first, which fails on port 0 and puts 8000 back, and then starts the
  // server anyway. The log entry therefore shows enable=1 together with http_port=8000.
  ASSERT_TRUE(platform::ClickItem(d, kIdEnableXns));
  auto boxes = platform::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kHttpMessage);
  EXPECT_EQ(Box(d, kIdHttpPort), "8000");
  // Cleared again, it stops the server even though the check fails once more.
  platform::SetItemText(d, kIdHttpPort, "0");
  ASSERT_TRUE(platform::ClickItem(d, kIdEnableXns));
  EXPECT_EQ(platform::TakeMessageBoxes().size(), 1u);
  ASSERT_TRUE(platform::ClickItem(d, kIdEnableHttp));
  ASSERT_TRUE(platform::ClickItem(d, kIdAudioOnly));
  EXPECT_EQ(Settings.AudioOnlyStream.Load(), 1u);
  // Three server clicks make three entries. The audio-only click changes its setting but calls no
  // hook.
  EXPECT_EQ(CallLog,
            (std::vector<std::string>{"xns enable=1 http_port=8000", "xns enable=0 http_port=8000",
                                      "http enable=1 http_port=8000"}));
}

TEST_F(SettingsWindowTest, CancelAndCloseBoxKeepWhatClicksApplied) {
  for (bool useCloseBox : {false, true}) {
    SCOPED_TRACE(useCloseBox ? "close box" : "Cancel");
    Settings.Reset();
    CallLog.clear();
    DialogHandle d = Open();
    platform::ClickItem(d, kIdAudioOnly);
    platform::ClickItem(d, kIdEnableHttp);
    // Typed after the HTTP click on purpose: that click runs the whole check, which would have
    // copied a 9 already in the box into mcTTL.
    platform::SetItemText(d, kIdTtl, "9");  // typed only: never applied
    if (useCloseBox) {
      ASSERT_TRUE(platform::ClickCloseBox(d));
    } else {
      ASSERT_TRUE(platform::ClickItem(d, platform::kIdCancel));
    }
    // Closing has to do two things: clear the global handle, so that the next round can open a
    // window, and destroy the window itself.
    EXPECT_EQ(SettingsDialog.Load(), nullptr);
    EXPECT_FALSE(platform::IsDialogWindow(d));
    EXPECT_EQ(Settings.AudioOnlyStream.Load(), 1u);
    EXPECT_EQ(Settings.EnableHTTP.Load(), 1u);
    EXPECT_EQ(Settings.mcTTL.Load(), 1u);
    EXPECT_EQ(CallLog, (std::vector<std::string>{"http enable=1 http_port=8000"}));
  }
}

TEST_F(SettingsWindowTest, OkSavesOnlyAGoodWindow) {
  DialogHandle d = Open();
  platform::SetItemText(d, kIdUdpPort, "5001");
  ASSERT_TRUE(platform::ClickItem(d, platform::kIdOk));
  EXPECT_EQ(SettingsDialog.Load(), d);  // left open, showing the correction
  EXPECT_EQ(Box(d, kIdUdpPort), "5000");
  EXPECT_TRUE(CallLog.empty());
  // The first OK put 5000 into the box, so pressing it again with nothing retyped passes the
  // check, saves and closes.
  ASSERT_TRUE(platform::ClickItem(d, platform::kIdOk));
  EXPECT_EQ(CallLog, std::vector<std::string>{"save"});
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_FALSE(platform::IsDialogWindow(d));
}

TEST_F(SettingsWindowTest, OkWritesTheSettingsFile) {
  fakehost::TempFolder folder;
  char savedPath[kSettingsPathRoom];
  // SettingsPath is a global buffer, so its content is copied aside here and put back before the
  // test ends. Otherwise later tests would be left with a path into this test's temporary folder.
  std::memcpy(savedPath, SettingsPath, sizeof savedPath);
  std::string path = folder.File("Settings.ini");
  std::snprintf(SettingsPath, sizeof SettingsPath, "%s", path.c_str());
  UiHooks.SaveSettings = &SaveSettings;
  DialogHandle d = Open();
  platform::SetItemText(d, kIdTtl, "12");
  platform::SelectItemEntry(d, kIdNicList, 1);
  ASSERT_TRUE(platform::ClickItem(d, platform::kIdOk));
  std::string file = folder.Read("Settings.ini");
  // The file has been read into a string by now, so the path can be restored before the
  // expectations.
  std::memcpy(SettingsPath, savedPath, sizeof savedPath);
  EXPECT_NE(file.find("[Nimbusrelayer]"), std::string::npos) << file;
  EXPECT_NE(file.find("mcTTL=12"), std::string::npos) << file;
  EXPECT_NE(file.find("BindAddress=192.168.7.9"), std::string::npos) << file;
}

// A save that fails says so in a box naming the file and the system's
// reason, and the window stays open for another try, which may succeed.
TEST_F(SettingsWindowTest, AFailedSaveKeepsTheWindowOpen) {
  fakehost::TempFolder folder;
  char savedPath[kSettingsPathRoom];
  std::memcpy(savedPath, SettingsPath, sizeof savedPath);
  const std::string path = folder.File("Settings.ini");
  std::snprintf(SettingsPath, sizeof SettingsPath, "%s", path.c_str());
  folder.Write("Settings.ini", "[Nimbusrelayer]\nmcTTL=1\n");
  // Read-only mode makes opening the file for writing fail with EACCES. This needs an ordinary
  // user, as root is not held back by permission bits.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  UiHooks.SaveSettings = &SaveSettings;
  DialogHandle d = Open();
  platform::SetItemText(d, kIdTtl, "12");
  platform::TakeMessageBoxes();
  ASSERT_TRUE(platform::ClickItem(d, platform::kIdOk));
  auto boxes = platform::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The reason is built with strerror, so the test follows the wording of the system it runs on.
  EXPECT_EQ(boxes[0].text,
            "The settings could not be saved to " + path + ": " + std::strerror(EACCES));
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(SettingsDialog.Load(), d);
  EXPECT_TRUE(platform::IsDialogWindow(d));
  // The failed save must leave the old content whole, neither emptied nor partly written.
  EXPECT_EQ(folder.Read("Settings.ini"), "[Nimbusrelayer]\nmcTTL=1\n");
  // Writable again: OK saves and closes.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // The TTL box still holds the 12 typed before the failure, so this try writes it without any
  // retyping.
  ASSERT_TRUE(platform::ClickItem(d, platform::kIdOk));
  EXPECT_TRUE(platform::TakeMessageBoxes().empty());
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_NE(folder.Read("Settings.ini").find("mcTTL=12"), std::string::npos);
  std::memcpy(SettingsPath, savedPath, sizeof savedPath);
}

// A check on a connection thread, under the consumer lock, finishes while
// the user keeps a message box of the window open.
TEST_F(SettingsWindowTest, CheckOnAnotherThreadWhileABoxIsOpen) {
  DialogHandle d = Open();
  std::mutex m;
  std::condition_variable cv;
  bool boxOpen = false, answered = false;
  // Plays a user who leaves the box open: it reports that the box is up, then blocks until the
  // test answers. Waiting on the condition variable releases the mutex, so the test thread can
  // take it meanwhile.
  platform::SetMessageBoxHandler([&](const platform::MessageBoxRecord&) {
    std::unique_lock<std::mutex> lock(m);
    boxOpen = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answered; });
    return platform::kIdOk;
  });
  platform::SetItemText(d, kIdUdpPort, "1");
  // The click needs a thread of its own because it does not return until the box is answered.
  std::thread user([d] { platform::ClickItem(d, platform::kIdOk); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The time limit turns a box that does not appear into a failed test instead of an endless
    // wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return boxOpen; }));
  }
  platform::SetMessageBoxHandler(nullptr);
  // The async policy forces a real second thread; a deferred call would run inside get() and prove
  // nothing about waiting. If the first check held a lock while its box was up, this one would not
  // be ready within the limit below.
  auto other = std::async(std::launch::async, [] {
    std::lock_guard<std::mutex> consumers(ConsumerLock);
    return ValidateSettings();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A true result also shows the order inside the first check: the box text is corrected before
  // the message appears, not after it is answered.
  EXPECT_TRUE(other.get());  // the first check already put 5000 back
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex so that the waiting handler cannot miss the change between testing its
    // condition and going to sleep.
    answered = true;
  }
  cv.notify_all();
  // The handler uses the mutex, the condition variable and both flags by reference, so the thread
  // must end before these locals do.
  user.join();
  // The first check failed, so OK leaves the window open once its box is answered.
  EXPECT_EQ(SettingsDialog.Load(), d);
}

TEST_F(SettingsWindowTest, NoWindowWithoutModuleOrBackEnd) {
  ModuleHandle = nullptr;
  OpenSettingsDialog();
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  // With no window there are no boxes to read, and the check counts as passed.
  EXPECT_TRUE(ValidateSettings());  // nothing to check
  ModuleHandle = &kModuleAnchor;
  EXPECT_NE(Open(), nullptr);  // the next call tries again
}

// Fills the shutdown steps that this test does not need, so that ShutDown reaches the window code
// without running the real ones.
void NoStep() {}

// Close leaves no window behind, also when the host never sent its close
// request: neither the settings window nor a note window of a switch.
TEST_F(SettingsWindowTest, CloseLeavesNoWindowWithoutCloseRequest) {
  const PluginTestHooks saved = PluginHooks;
  // Filled by position, so the order must follow the members of PluginTestHooks. The last two are
  // the real open and close of the settings window, which keeps the closing under test genuine.
  const PluginTestHooks steps = {&NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &NoStep,
                                 &OpenSettingsDialog,
                                 &CloseSettingsDialog};
  PluginHooks = steps;
  DialogHandle d = Open();
  ASSERT_NE(d, nullptr);
  // Created directly, in the way a channel switch would leave a note on screen, so that a second
  // window exists which CloseSettingsDialog does not own.
  DialogHandle note =
      platform::CreateDialogWindow("ChChange", ModuleHandle, HostWindow.Load(), nullptr);
  ASSERT_NE(note, nullptr);
  platform::DialogSnapshot s;
  ASSERT_TRUE(platform::SnapshotDialog(note, &s));
  EXPECT_EQ(s.title, "Nimbusrelayer");
  ASSERT_EQ(s.controls.size(), 1u);
  EXPECT_EQ(s.controls[0].text, "Remote channel change");
  // Called with both windows still open and no close request before it.
  ShutDown();
  PluginHooks = saved;
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_TRUE(platform::OpenDialogs().empty());
  EXPECT_FALSE(platform::IsDialogWindow(note));
  platform::DestroyDialog(note);  // the switch ends later: harmless
}

}  // namespace
}  // namespace nimbus
