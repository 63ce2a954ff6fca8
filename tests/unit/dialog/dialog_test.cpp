// The dialog layer's window semantics on the headless back end.
#include "platform/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing.h"

namespace {

using namespace platform;

constexpr uint32_t kChild = kWsChild | kWsVisible;

// A small window: two radio groups separated by a WS_GROUP label, a check
// box inside the second group, an edit box, a list and a bar.
constexpr ControlTemplate kTestControls[] = {
    {0, ControlClass::Button, "Group", 0, 0, 100, 40, kChild | kBsGroupBox},
    {5, ControlClass::Button, "A", 4, 4, 40, 10, kChild | kBsAutoRadioButton | kWsGroup},
    {6, ControlClass::Button, "B", 4, 14, 40, 10, kChild | kBsAutoRadioButton},
    {0, ControlClass::Static, "label", 50, 4, 40, 10, kChild | kWsGroup},
    {7, ControlClass::Button, "C", 4, 24, 40, 10, kChild | kBsAutoRadioButton | kWsGroup},
    {8, ControlClass::Button, "check", 50, 24, 40, 10, kChild | kBsAutoCheckBox},
    {9, ControlClass::Button, "D", 4, 34, 40, 10, kChild | kBsAutoRadioButton},
    {10, ControlClass::Edit, "initial", 4, 44, 40, 12, kChild | kWsBorder},
    {11, ControlClass::ComboBox, nullptr, 4, 60, 80, 50, kChild | kCbsDropDownList},
    {12, ControlClass::Progress, "bar", 4, 74, 80, 9, kChild},
    {13, ControlClass::Button, "push", 4, 86, 40, 14, kChild | kBsPushButton},
};
// clang-format off
constexpr DialogTemplate kTestTemplate = {
    "LayerTest", kWsVisible | kWsCaption | kDsSetFont, 10, 20, 120, 110, "Layer test", 8,
    "MS SANS SERIF", kTestControls, sizeof(kTestControls) / sizeof(kTestControls[0]),
};
// clang-format on

const int kModule = 0;  // any address stands for the module

struct ProcLog {
  std::mutex lock;
  std::vector<std::pair<uint32_t, uintptr_t>> calls;
  bool initSawWindow = false;
};
ProcLog* Log = nullptr;

intptr_t RecordingProc(DialogHandle dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  std::lock_guard<std::mutex> guard(Log->lock);
  Log->calls.push_back({message, wParam});
  if (message == kWmInitDialog) {
    // The window and its controls exist while it is being set up.
    Log->initSawWindow = SetItemText(dialog, 10, "from init");
  }
  return message == kWmInitDialog || message == kWmCommand;
}

class DialogLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChooseDialogBackend(DialogBackend::Headless);
    RegisterDialogTemplate(&kTestTemplate);
    Log = &log_;
    SetMessageBoxHandler(nullptr);
    TakeMessageBoxes();
  }
  void TearDown() override {
    CloseAllDialogs();
    SetMessageBoxHandler(nullptr);
    Log = nullptr;
  }
  DialogHandle Open() { return CreateDialogWindow("layertest", &kModule, 0x1234, &RecordingProc); }
  ProcLog log_;
};

TEST_F(DialogLayerTest, CreationNeedsTemplateModuleAndBackEnd) {
  EXPECT_EQ(CreateDialogWindow("NoSuchTemplate", &kModule, 0, nullptr), nullptr);
  EXPECT_EQ(CreateDialogWindow("LayerTest", nullptr, 0, nullptr), nullptr);
  // Without a display and with no headless back end chosen, nothing opens.
  ChooseDialogBackend(DialogBackend::Automatic);
  unsetenv("NIMBUS_DIALOG");
  EXPECT_EQ(CreateDialogWindow("LayerTest", &kModule, 0, nullptr), nullptr);
  setenv("NIMBUS_DIALOG", "Headless", 1);
  ChooseDialogBackend(DialogBackend::Automatic);
  DialogHandle byEnvironment = CreateDialogWindow("LAYERTEST", &kModule, 0, nullptr);
  EXPECT_NE(byEnvironment, nullptr);
  unsetenv("NIMBUS_DIALOG");
  ChooseDialogBackend(DialogBackend::Headless);
}

TEST_F(DialogLayerTest, InitDialogRunsBeforeCreationReturnsAndWindowShowsTemplate) {
  DialogHandle d = Open();
  ASSERT_NE(d, nullptr);
  {
    std::lock_guard<std::mutex> guard(log_.lock);
    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0].first, kWmInitDialog);
    EXPECT_TRUE(log_.initSawWindow);
  }
  DialogSnapshot s;
  ASSERT_TRUE(SnapshotDialog(d, &s));
  EXPECT_EQ(s.templateName, "LayerTest");
  EXPECT_EQ(s.title, "Layer test");
  EXPECT_EQ(s.owner, 0x1234u);
  EXPECT_TRUE(s.visible);  // WS_VISIBLE
  ASSERT_EQ(s.controls.size(), std::size(kTestControls));
  EXPECT_EQ(s.controls[7].text, "from init");
  EXPECT_EQ(s.controls[1].text, "A");
  // Dialog units through the base units 6 x 13: x * 6 / 4, y * 13 / 8.
  EXPECT_EQ(s.rect.w, 180);
  EXPECT_EQ(s.rect.h, 179);             // 110 * 13 / 8 = 178.75
  EXPECT_EQ(s.controls[7].rect.y, 72);  // 44 * 13 / 8 = 71.5, rounded up
}

TEST(DialogUnitsTest, ScaleByBaseUnitsWithRounding) {
  struct Case {
    int x, y, cx, cy, baseX, baseY;
    PixelRect want;
  } cases[] = {
      {31, 32, 301, 207, 6, 13, {47, 52, 452, 336}},  // the settings window
      {0, 0, 4, 8, 6, 13, {0, 0, 6, 13}},             // one character cell
      {1, 1, 1, 1, 7, 15, {2, 2, 2, 2}},              // 1.75 and 1.875 round up
      {1, 1, 1, 1, 5, 11, {1, 1, 1, 1}},              // 1.25 and 1.375 round down
  };
  for (const Case& c : cases) {
    PixelRect r = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy, c.baseX, c.baseY);
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.w, c.want.w);
    EXPECT_EQ(r.h, c.want.h);
  }
}

TEST_F(DialogLayerTest, TextIsReadWithARoomLimit) {
  DialogHandle d = Open();
  ASSERT_TRUE(SetItemText(d, 10, "123456789"));
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetItemText(d, 10, buffer, 6), 5u);
  EXPECT_STREQ(buffer, "12345");
  EXPECT_EQ(buffer[6], 'x');  // nothing written past the room
  EXPECT_EQ(SendItemMessage(d, 10, kWmGetTextLength, 0, 0), 9);
  // An id that the window does not have reads as empty.
  EXPECT_EQ(GetItemText(d, 99, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST_F(DialogLayerTest, ClicksFollowAutomaticButtonRules) {
  DialogHandle d = Open();
  CheckRadioButton(d, 5, 6, 6);
  CheckItem(d, 7, true);
  CheckItem(d, 8, true);
  // A radio button clears the radio buttons of its own group only.
  ASSERT_TRUE(ClickItem(d, 5));
  EXPECT_TRUE(IsItemChecked(d, 5));
  EXPECT_FALSE(IsItemChecked(d, 6));
  EXPECT_TRUE(IsItemChecked(d, 7));
  ASSERT_TRUE(ClickItem(d, 9));
  EXPECT_FALSE(IsItemChecked(d, 7));
  EXPECT_TRUE(IsItemChecked(d, 8));  // a check box in the group is no radio button
  // A check box toggles.
  ASSERT_TRUE(ClickItem(d, 8));
  EXPECT_FALSE(IsItemChecked(d, 8));
  // A disabled control takes no click and sends no command.
  EnableItem(d, 13, false);
  EXPECT_FALSE(IsItemEnabled(d, 13));
  EXPECT_FALSE(ClickItem(d, 13));
  EnableItem(d, 13, true);
  ASSERT_TRUE(ClickItem(d, 13));
  ASSERT_TRUE(ClickCloseBox(d));
  // clang-format off
  std::vector<std::pair<uint32_t, uintptr_t>> want = {{kWmInitDialog, 0},
                                                      {kWmCommand, 5},
                                                      {kWmCommand, 9},
                                                      {kWmCommand, 8},
                                                      {kWmCommand, 13},
                                                      {kWmClose, 0}};
  // clang-format on
  std::lock_guard<std::mutex> guard(log_.lock);
  EXPECT_EQ(log_.calls, want);
}

TEST_F(DialogLayerTest, ListEntriesSelectionAndProgress) {
  DialogHandle d = Open();
  EXPECT_EQ(ComboSelection(d, 11), -1);
  EXPECT_EQ(ComboAddString(d, 11, "10.0.0.1"), 0);
  EXPECT_EQ(ComboAddString(d, 11, "192.168.1.20"), 1);
  EXPECT_EQ(ComboAddString(d, 10, "not a list"), -1);
  EXPECT_TRUE(ComboSetSelection(d, 11, 1));
  EXPECT_FALSE(ComboSetSelection(d, 11, 2));  // out of range: none selected
  EXPECT_EQ(ComboSelection(d, 11), -1);
  EXPECT_TRUE(SelectItemEntry(d, 11, 1));
  char text[8];
  EXPECT_EQ(ComboEntryText(d, 11, 1, text, sizeof text), 7u);
  EXPECT_STREQ(text, "192.168");
  // The bar keeps the range 0 to 100; the previous position comes back.
  EXPECT_EQ(SendItemMessage(d, 12, kPbmSetPos, 93, 0), 0);
  EXPECT_EQ(SendItemMessage(d, 12, kPbmSetPos, 250, 0), 93);
  EXPECT_EQ(SendItemMessage(d, 12, kPbmGetPos, 0, 0), 100);
  EXPECT_TRUE(PostItemMessage(d, 12, kPbmSetPos, 7, 0));
  EXPECT_EQ(SendItemMessage(d, 12, kPbmGetPos, 0, 0), 7);
  // A text cannot be posted: the pointer would not outlive the call.
  EXPECT_FALSE(PostItemMessage(d, 10, kWmSetText, 0, reinterpret_cast<intptr_t>("x")));
  EXPECT_TRUE(
      SendItemMessageTimeout(d, 10, kWmSetText, 0, reinterpret_cast<intptr_t>("18513"), 50));
  EXPECT_EQ(GetItemText(d, 10, text, sizeof text), 5u);
}

TEST_F(DialogLayerTest, DestroyedHandleFindsNothing) {
  DialogHandle d = Open();
  DestroyDialog(d);
  EXPECT_FALSE(IsDialogWindow(d));
  EXPECT_FALSE(SetItemText(d, 10, "x"));
  EXPECT_FALSE(PostItemMessage(d, 12, kPbmSetPos, 1, 0));
  EXPECT_FALSE(SendItemMessageTimeout(d, 12, kPbmSetPos, 1, 0, 50));
  EXPECT_FALSE(ClickItem(d, 13));
  // A new window never takes an old handle.
  DialogHandle e = Open();
  EXPECT_NE(e, d);
  EXPECT_FALSE(SetItemText(d, 10, "x"));
  EXPECT_EQ(OpenDialogs(), std::vector<DialogHandle>{e});
}

TEST_F(DialogLayerTest, MessageBoxesAreRecordedAndAnswered) {
  DialogHandle d = Open();
  std::vector<std::string> seen;
  SetMessageBoxHandler([&seen](const MessageBoxRecord& r) {
    seen.push_back(r.text);
    return kIdOk;
  });
  EXPECT_EQ(ShowMessageBox(d, "Invalid IP address", "Error", kMbOk | kMbIconError), kIdOk);
  auto boxes = TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].ownerSerial, reinterpret_cast<uintptr_t>(d));
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].type, kMbIconError);
  EXPECT_EQ(seen, std::vector<std::string>{"Invalid IP address"});
  EXPECT_TRUE(TakeMessageBoxes().empty());
}

// A box that a user leaves open on one thread holds nothing that another
// thread's control calls need.
TEST_F(DialogLayerTest, OpenMessageBoxBlocksNoOtherThread) {
  DialogHandle d = Open();
  std::mutex m;
  std::condition_variable cv;
  bool boxOpen = false, answer = false;
  SetMessageBoxHandler([&](const MessageBoxRecord&) {
    std::unique_lock<std::mutex> lock(m);
    boxOpen = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return kIdOk;
  });
  std::thread user([&] { ShowMessageBox(d, "waiting", "Error", kMbIconError); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return boxOpen; }));
  }
  auto other = std::async(std::launch::async, [d] {
    char text[16];
    SetItemText(d, 10, "5000");
    SendItemMessage(d, 12, kPbmSetPos, 40, 0);
    CheckItem(d, 8, true);
    GetItemText(d, 10, text, sizeof text);
    return std::string(text);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other.get(), "5000");
  {
    std::lock_guard<std::mutex> lock(m);
    answer = true;
  }
  cv.notify_all();
  user.join();
}

}  // namespace
