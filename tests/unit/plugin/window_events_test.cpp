// The host events and exports that reach the real settings window, on the
// headless window layer.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "platform/dialog.h"
#include "platform/testing.h"
#include "plugin/exports.h"
#include "plugin/state.h"
#include "ui/settings_dialog.h"

namespace {

using namespace nimbus;

// Only the address matters: it gives ModuleHandle a value that is not null, without which no
// window opens.
const int kModuleAnchor = 0;
// These must be the ids that the real settings window gives its meter bar and the text next to it.
constexpr int kMeterBar = 50;
constexpr int kMeterText = 51;

class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend has to be chosen before a test opens a window, so that nothing needs a display.
    platform::ChooseDialogBackend(platform::DialogBackend::Headless);
    fakehost::Reset();
    Settings.Reset();
    ModuleHandle = &kModuleAnchor;  // the window's template lives "here"
    SettingsDialog.Store(nullptr);
    fakehost::SetChannels({fakehost::Channel{"Test Card", 1, 1, 0, {0}}}, 0);
  }
  void TearDown() override {
    // Destroys whatever window a test left open, while the state it uses is still in place. It
    // also runs when no window was opened.
    CloseSettingsDialog();
    Settings.Reset();
    fakehost::Reset();
  }
  // Returns a copy of the control's state at this moment, so it must be called again after each
  // change. An id that is not found fails the test and yields an empty snapshot.
  static platform::ControlSnapshot Control(platform::DialogHandle d, int id) {
    platform::DialogSnapshot snap;
    EXPECT_TRUE(platform::SnapshotDialog(d, &snap));
    for (const auto& c : snap.controls)
      if (c.id == id) return c;
    ADD_FAILURE() << "no control " << id;
    return {};
  }
  fakehost::SavedState saved;
};

TEST_F(WindowEventsTest, ChannelChangeEndResetsTheOpenWindowsMeter) {
  EXPECT_EQ(DVBPLGCall(0, 0), 1);
  platform::DialogHandle d = SettingsDialog.Load();
  ASSERT_NE(d, nullptr);
  // Bar and text first get values other than 0, or the reset could not be told from a fresh
  // window.
  platform::SendItemMessage(d, kMeterBar, platform::kPbmSetPos, 73, 0);
  platform::SetItemText(d, kMeterText, "4321");
  ASSERT_EQ(Control(d, kMeterBar).progress, 73);

  // Calls the callback directly, because this test never runs DVBPLGInit and so no filter is
  // registered to deliver the message.
  HostEventCallback(0, kChannelChangeEnd, 0);
  EXPECT_EQ(Control(d, kMeterBar).progress, 0);
  EXPECT_EQ(Control(d, kMeterText).text, "0");
  // The same window is still open.
  EXPECT_EQ(SettingsDialog.Load(), d);
  EXPECT_TRUE(platform::IsDialogWindow(d));
}

TEST_F(WindowEventsTest, CallKeepsTheOpenWindowAndCloseRequestDestroysIt) {
  DVBPLGCall(0, 0);
  platform::DialogHandle first = SettingsDialog.Load();
  ASSERT_NE(first, nullptr);
  DVBPLGCall(0, 0);
  EXPECT_EQ(SettingsDialog.Load(), first);
  // The count shows that the second call made no hidden extra window, which the unchanged handle
  // alone would not prove.
  EXPECT_EQ(platform::OpenDialogs().size(), 1u);

  HostEventCallback(0, kCloseRequest, 0);
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_FALSE(platform::IsDialogWindow(first));
  EXPECT_TRUE(platform::OpenDialogs().empty());

  // The next call opens a fresh window.
  DVBPLGCall(0, 0);
  EXPECT_NE(SettingsDialog.Load(), nullptr);
  EXPECT_EQ(platform::OpenDialogs().size(), 1u);
}

TEST_F(WindowEventsTest, CallWithoutOurModuleOpensNothing) {
  ModuleHandle = nullptr;  // the library bears another file name
  // The call still reports 1 to the host, although no window could be made.
  EXPECT_EQ(DVBPLGCall(0, 0), 1);
  EXPECT_EQ(SettingsDialog.Load(), nullptr);
  EXPECT_TRUE(platform::OpenDialogs().empty());
}

}  // namespace
