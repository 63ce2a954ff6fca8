#include "plugin/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channels/switch.h"
#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "fakes/temp_folder.h"
#include "http/rtsp_sessions.h"
#include "http/rtsp_sessions_test_hook.h"
#include "platform/testing.h"
#include "plugin/exports.h"
#include "plugin/state.h"
#include "plugin/testing.h"
#include "stream/consumer.h"
#include "stream/sender.h"
#include "ui/settings_dialog.h"

namespace {

using namespace nimbus;
using Names = std::vector<std::string>;

// What the recorders saw at the moment they ran.
std::string TestSettingsPath;
bool FlagsClearAtXnsClose = false;
// Only the address is used, as a window handle that is not null.
char FakeWindow;

void RecFormSettingsPath() {
  fakehost::Note("FormSettingsPath");
  std::strcpy(SettingsPath, TestSettingsPath.c_str());
}
void RecSetUpSender() {
  fakehost::Note("SetUpSender");
}
void RecBuildCrcTable() {
  fakehost::Note("BuildCrcTable");
}
void RecToggleBroadcast() {
  fakehost::Note("ToggleBroadcast");
}
void RecApplyXnsServer() {
  fakehost::Note("ApplyXnsServer");
}
void RecLoadChannelSubPlugin() {
  fakehost::Note("LoadChannelSubPlugin");
  SubPluginLoaded.Store(1);
}
void RecApplyHttpServer() {
  fakehost::Note("ApplyHttpServer");
}
void RecCloseXnsServer() {
  fakehost::Note("CloseXnsServer");
  FlagsClearAtXnsClose = Settings.EnableXNS.Load() == 0 && Settings.EnableHTTP.Load() == 0;
}
void RecCloseHttpServer() {
  fakehost::Note("CloseHttpServer");
}
void RecUnloadChannelSubPlugin() {
  fakehost::Note("UnloadChannelSubPlugin");
  SubPluginLoaded.Store(0);
}
void RecCloseSender() {
  fakehost::Note("CloseSender");
}
void RecOpenSettingsDialog() {
  fakehost::Note("OpenSettingsDialog");
  SettingsDialog.Store(reinterpret_cast<platform::DialogHandle>(&FakeWindow));
}
void RecCloseSettingsDialog() {
  fakehost::Note("CloseSettingsDialog");
  SettingsDialog.Store(nullptr);
}

// The entries are matched to the hooks by position. All have the same signature, so two swapped
// entries would still compile and log the wrong names.
const PluginTestHooks kRecorders = {
    &RecFormSettingsPath,       &RecSetUpSender,    &RecBuildCrcTable,
    &RecToggleBroadcast,        &RecApplyXnsServer, &RecLoadChannelSubPlugin,
    &RecApplyHttpServer,        &RecCloseXnsServer, &RecCloseHttpServer,
    &RecUnloadChannelSubPlugin, &RecCloseSender,    &RecOpenSettingsDialog,
    &RecCloseSettingsDialog,
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    TestSettingsPath = dir.File("Settings.ini");
    // The hooks must be saved before they are overwritten, or TearDown would put the recorders
    // back for the tests that follow.
    savedHooks_ = PluginHooks;
    PluginHooks = kRecorders;
    SettingsDialog.Store(nullptr);
    ConsumerCount.Store(0);
    DataFilterHandle.Store(0);
    SubPluginLoaded.Store(0);
    HostIsV5.Store(0);
    // The audio PID test relies on this start value to show that loading 40 from the file does not
    // change it yet.
    PcrPid.Store(33);
  }
  void TearDown() override {
    PluginHooks = savedHooks_;
    ConsumerCount.Store(0);
    DataFilterHandle.Store(0);
    SettingsDialog.Store(nullptr);
    SettingsPath[0] = '\0';
    Settings.Reset();
    fakehost::Reset();
  }
  void WriteSettings(const std::string& body) {
    // The section header is added here, so callers pass only key lines. The shutdown test compares
    // the whole file, header included, with this exact text.
    dir.Write("Settings.ini", "[Nimbusrelayer]\n" + body);
  }
  fakehost::SavedState saved;  // put back after TearDown
  PluginTestHooks savedHooks_;
  fakehost::TempFolder dir;
};

TEST_F(LifecycleTest, StartUpRunsItsStepsInOrder) {
  WriteSettings("AlwaysBroadcast=1\nEnableXNS=1\nEnableHTTP=1\n");
  EXPECT_EQ(DVBPLGInit(0, 0x1234, 0), 1);
  EXPECT_EQ(
      fakehost::CallNames(),
      (Names{"FormSettingsPath", "DVBGetCoreVer", "SetUpSender", "BuildCrcTable", "DVBAddFilter",
             "ToggleBroadcast", "ApplyXnsServer", "LoadChannelSubPlugin", "ApplyHttpServer"}));
  EXPECT_EQ(HostWindow.Load(), 0x1234u);
  // The message filter: type 0x4001, the event callback, then 1.
  auto calls = fakehost::Calls();
  EXPECT_EQ(calls[1].a, 0u);  // DVBGetCoreVer(0)
  EXPECT_EQ(calls[4].a, kMessageFilterType);
  EXPECT_EQ(calls[4].b, reinterpret_cast<uintptr_t>(&HostEventCallback));
  EXPECT_EQ(calls[4].c, 1u);
  ASSERT_EQ(fakehost::Filters().size(), 1u);
  EXPECT_EQ(EventFilterHandle.Load(), fakehost::Filters()[0].handle);
  // This test program is not Nimbusrelayer.so, so the module is none.
  EXPECT_EQ(ModuleHandle, nullptr);
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
}

// Without a file the three switches load as 0, so the broadcast and both servers are skipped. The
// event filter and the sub-plugin depend on no switch.
TEST_F(LifecycleTest, StartUpWithNothingEnabledOnlyLoadsTheSubPlugin) {
  EXPECT_EQ(DVBPLGInit(0, 0, 0), 1);  // no settings file at all
  EXPECT_EQ(fakehost::CallNames(),
            (Names{"FormSettingsPath", "DVBGetCoreVer", "SetUpSender", "BuildCrcTable",
                   "DVBAddFilter", "LoadChannelSubPlugin"}));
}

TEST_F(LifecycleTest, CoreVersionFiveOrLaterSetsHostIsV5) {
  struct Case {
    // 0x05000000 is the lowest version that counts and 0x04FFFFFF the highest that does not.
    // 0xFFFFFFFF guards against a signed comparison, in which it would be -1 and fall below five.
    uint32_t version, v5;
  } cases[] = {{0x05000000, 1}, {0x04FFFFFF, 0}, {0x06010203, 1}, {0xFFFFFFFF, 1}, {0, 0}};
  for (const Case& c : cases) {
    fakehost::Reset();
    fakehost::SetCoreVersion(c.version);
    // 7 is neither result, so start-up has to write the flag in both cases, the 0 as well as the
    // 1.
    HostIsV5.Store(7);
    DVBPLGInit(0, 0, 0);
    EXPECT_EQ(HostIsV5.Load(), c.v5) << std::hex << c.version;
  }
}

TEST_F(LifecycleTest, ShutDownWithoutConsumersLeavesTheDataFilterAlone) {
  WriteSettings("EnableXNS=1\nEnableHTTP=1\n");
  DVBPLGInit(0, 0, 0);
  // The handle is read before the shutdown, to be compared with the one that DVBDelFilter
  // receives.
  uintptr_t eventHandle = EventFilterHandle.Load();
  fakehost::Reset();
  EXPECT_EQ(DVBPLGClose(0), 1);
  EXPECT_EQ(fakehost::CallNames(),
            (Names{"CloseSettingsDialog", "DVBDelFilter", "CloseXnsServer", "CloseHttpServer",
                   "UnloadChannelSubPlugin", "CloseSender"}));
  EXPECT_EQ(fakehost::Calls()[1].a, eventHandle);
  EXPECT_TRUE(FlagsClearAtXnsClose);
  EXPECT_EQ(Settings.EnableXNS.Load(), 0u);
  EXPECT_EQ(Settings.EnableHTTP.Load(), 0u);
  // Only memory was changed; the file keeps the servers on.
  EXPECT_EQ(dir.Read("Settings.ini"), "[Nimbusrelayer]\nEnableXNS=1\nEnableHTTP=1\n");
}

TEST_F(LifecycleTest, ShutDownWithAConsumerRemovesBothFilters) {
  DVBPLGInit(0, 0, 0);
  // A running consumer, as the hand-over registers it.
  ConsumerCount.Store(1);
  // Registers the filter straight with the fake host, so that it has a real handle to remove. The
  // callback is null because no pack is delivered in this test.
  DataFilterHandle.Store(DVBAddFilter(kDataFilterType, nullptr, 1, 0, 0, 0));
  uintptr_t dataHandle = DataFilterHandle.Load(), eventHandle = EventFilterHandle.Load();
  fakehost::Reset();

  EXPECT_EQ(DVBPLGClose(0), 1);
  auto calls = fakehost::Calls();
  ASSERT_EQ(fakehost::CallNames(),
            (Names{"CloseSettingsDialog", "DVBDelFilter", "DVBDelFilter", "CloseXnsServer",
                   "CloseHttpServer", "UnloadChannelSubPlugin", "CloseSender"}));
  // The data filter goes first and the event filter second; the two handles tell the otherwise
  // equal DVBDelFilter entries apart.
  EXPECT_EQ(calls[1].a, dataHandle);
  EXPECT_EQ(calls[2].a, eventHandle);
  // A consumer that leaves later finds no filter to remove again.
  EXPECT_EQ(DataFilterHandle.Load(), 0u);
}

TEST_F(LifecycleTest, ShutDownClosesAWindowThatIsStillOpen) {
  DVBPLGInit(0, 0, 0);
  DVBPLGCall(0, 0);
  ASSERT_NE(SettingsDialog.Load(), nullptr);
  fakehost::Reset();
  DVBPLGClose(0);
  // The close step is the first entry of the shutdown, and the tests above show that it runs even
  // with no window open.
  EXPECT_EQ(fakehost::CallNames().front(), "CloseSettingsDialog");
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
}

// What each entry point started when it was called in the middle of the
// close (at the HTTP server's turn, after the filters were removed).
struct StartedInClose {
  bool consumer = false, play = false, expiry = false, broadcast = false, window = false;
  size_t hostCallsBefore = 0;
  Names hostCalls;  // what reached the host from the entry points
};
StartedInClose Started;

void CallEveryEntryPoint() {
  Started.hostCallsBefore = fakehost::Calls().size();
  Started.consumer = RegisterConsumer(HttpClientCount, kMaxHttpClients);
  if (Started.consumer) UnregisterConsumer(HttpClientCount);
  PlayRtspSession(77, 0x7F000001);
  Started.play = RtspSessionCountForTest() != 0;
  Started.expiry = RtspExpiryThreadRunningForTest();
  ToggleBroadcast();
  Started.broadcast = BroadcastActive.Load() != 0;
  SwitchChannel(5, true);
  OpenSettingsDialog();
  Started.window = SettingsDialog.Load() != nullptr;
  Names all = fakehost::CallNames();
  Started.hostCalls.assign(all.begin() + static_cast<std::ptrdiff_t>(Started.hostCallsBefore),
                           all.end());
}

// The close shuts the gate before its first step: a PLAY, a stream, a
// switch, the broadcast or the window that comes while it runs starts
// nothing, so nothing outlives it.
TEST_F(LifecycleTest, NothingStartsOnceTheCloseHasBegun) {
  const int anchor = 0;
  ModuleHandle = &anchor;  // so that a window could be made
  platform::ChooseDialogBackend(platform::DialogBackend::Headless);
  DVBPLGInit(0, 0, 0);
  ModuleHandle = &anchor;
  HostIsV5.Store(1);
  PluginHooks.CloseHttpServer = &CallEveryEntryPoint;
  Started = {};
  DVBPLGClose(0);
  EXPECT_FALSE(Started.consumer);
  EXPECT_FALSE(Started.play);
  EXPECT_FALSE(Started.expiry);
  EXPECT_FALSE(Started.broadcast);
  EXPECT_FALSE(Started.window);
  EXPECT_EQ(Started.hostCalls, Names{});  // no filter added, no switch sent
  EXPECT_EQ(DataFilterHandle.Load(), 0u);
  EXPECT_EQ(Lifecycle.Load(), Phase::Closed);

  // Left as it was for the next test, whatever the close let through.
  CloseSettingsDialog();
  ForgetRtspSessionsForTest();
  BroadcastActive.Store(0);
  platform::ChooseDialogBackend(platform::DialogBackend::Automatic);
  // The next start opens the gate again.
  DVBPLGInit(0, 0, 0);
  EXPECT_EQ(Lifecycle.Load(), Phase::Running);
}

// The names logged after the first `from` calls.
Names NamesSince(size_t from) {
  Names all = fakehost::CallNames();
  // The clamp keeps the start iterator inside the list: with from = 5 and three names logged, the
  // result is empty instead of an invalid range.
  return Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

TEST_F(LifecycleTest, CallOpensTheWindowOnlyWhileNoneIsOpen) {
  DVBPLGInit(0, 0, 0);
  size_t mark = fakehost::Calls().size();
  EXPECT_EQ(DVBPLGCall(0, 0), 1);
  EXPECT_EQ(DVBPLGCall(7, 8), 1);  // open already: nothing at all
  EXPECT_EQ(NamesSince(mark), (Names{"OpenSettingsDialog"}));
  // The host's close request closes it; the next call opens a fresh one.
  fakehost::DeliverMessage(kCloseRequest);
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  DVBPLGCall(0, 0);
  EXPECT_EQ(NamesSince(mark),
            (Names{"OpenSettingsDialog", "CloseSettingsDialog", "OpenSettingsDialog"}));
}

TEST_F(LifecycleTest, InfoRecordIsTheSameBeforeAndAfterInit) {
  // clang-format off
  const uint8_t kExpected[] = {
      0x01, 0x01, 0x00, 0x00,  // 257
      0x42, 0xC0, 0x00, 0x00,  // 49218
      0x00, 0x00, 0x00, 0x00,  // 0
      'L',  'i',  'v',  'e',  ' ', 'N', 'i', 'm', 'b', 'u', 's',
      'r',  'e',  'l',  'a',  'y', 'e', 'r',
      0x00,  // the terminator is copied too
      0xAA,  // and nothing after it
  };
  // clang-format on
  uint8_t before[sizeof kExpected], after[sizeof kExpected];
  std::memset(before, 0xAA, sizeof before);
  std::memset(after, 0xAA, sizeof after);
  EXPECT_EQ(DVBPLGGetInfo(before), 1);
  DVBPLGInit(0, 0, 0);
  EXPECT_EQ(DVBPLGGetInfo(after), 1);
  EXPECT_EQ(0, std::memcmp(before, kExpected, sizeof kExpected));
  EXPECT_EQ(0, std::memcmp(after, kExpected, sizeof kExpected));
}

TEST_F(LifecycleTest, AudioPidReachesPcrPidOnlyAtTheFirstChannelChange) {
  WriteSettings("AUDIO_PID=40\n");
  DVBPLGInit(0, 0, 0);
  EXPECT_EQ(Settings.AUDIO_PID.Load(), 40u);
  EXPECT_EQ(PcrPid.Load(), 33u);
  // Through the filter that start-up registered, as the host delivers it.
  fakehost::SetChannels({fakehost::Channel{"Radio Tone", 0, 1, 0, {0}}}, 0);
  fakehost::DeliverMessage(kChannelChangeBegin);
  EXPECT_EQ(PcrPid.Load(), 33u);
  fakehost::DeliverMessage(kChannelChangeEnd);
  EXPECT_EQ(PcrPid.Load(), 40u);
  EXPECT_EQ(ServiceKind.Load(), Service::kAudioOnly);
}

}  // namespace
