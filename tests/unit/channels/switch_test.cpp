#include "channels/switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/sub_plugin.h"
#include "fakes/fake_host.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/testing.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

// A sub-plug-in whose FillTpInfo is logged with its time and answers as told.
struct FillCall {
  uint32_t channelId;
  void* block;
  uint64_t atUs;
};
std::mutex FillLogLock;
std::vector<FillCall> FillLog;
int32_t FillResult = 1;

// The relayer's windows open at a moment of interest: template, title,
// owner, visibility and the note's one text.
struct SeenWindow {
  std::string templateName, title, text;
  uintptr_t owner;
  bool visible;
};
std::vector<SeenWindow> WindowsNow() {
  std::vector<SeenWindow> seen;
  for (platform::DialogHandle d : platform::OpenDialogs()) {
    platform::DialogSnapshot snap;
    if (!platform::SnapshotDialog(d, &snap)) continue;
    seen.push_back({snap.templateName, snap.title,
                    snap.controls.empty() ? "" : snap.controls[0].text, snap.owner, snap.visible});
  }
  return seen;
}
std::vector<SeenWindow> WindowsAtFill;

int32_t FakeIsConnected() {
  return 1;
}
int32_t FakeGetFavList(ChannelListRecord*, uint32_t) {
  return 1;
}
int32_t FakeGetChList(uint32_t, ChannelListRecord*, uint32_t) {
  return 1;
}
int32_t FakeFillTpInfo(uint32_t channelId, void* block) {
  std::lock_guard<std::mutex> guard(FillLogLock);
  FillLog.push_back({channelId, block, platform::MonotonicMicroseconds()});
  WindowsAtFill = WindowsNow();
  return FillResult;
}
const SubPluginEntries kFakeEntries{FakeIsConnected, FakeGetFavList, FakeGetChList, FakeFillTpInfo};

// A host call as the tests compare it: the function and its code or message.
struct Step {
  const char* name;
  uintptr_t code;
  uint32_t pauseBeforeMs;  // least time since the previous step (or the start)
};

struct SwitchCase {
  const char* label;
  bool loaded;
  bool v5;
  uint32_t channelId;
  int32_t fillResult;
  bool reread;
  bool fillCalled;
  std::vector<Step> steps;
  uint32_t pauseAfterMs;  // least time from the last step to the return
};

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    {
      std::lock_guard<std::mutex> guard(FillLogLock);
      FillLog.clear();
    }
    FillResult = 1;
    UseSubPluginEntries(&kFakeEntries);
  }
  void TearDown() override {
    UseSubPluginEntries(nullptr);
    Lifecycle.Store(Phase::Running);
    HostIsV5.Store(0);
    ModuleHandle = nullptr;
    HostWindow.Store(0);
    platform::ChooseDialogBackend(platform::DialogBackend::Automatic);
  }
};

// The code a recorded call carries: DVBParams its second word, DVBSendFltMsg
// its message.
uintptr_t CodeOf(const fakehost::Call& c) {
  return c.b;
}

constexpr uint32_t kSlackMs = 400;  // a loaded machine may run late, never early

TEST_F(SwitchTest, CallsAndPausesOnBothHostPaths) {
  const uint32_t msg = kSwitchChannelMessage;
  const std::vector<SwitchCase> cases = {
      {"id 0 on a v5 host", true, true, 0, 1, true, false, {}, 0},
      {"id 0 on an old host", true, false, 0, 1, true, false, {}, 0},
      {"no sub-plug-in, v5 host", false, true, 7, 1, true, false, {}, 0},
      {"no sub-plug-in, old host", false, false, 7, 1, true, false, {}, 0},
      {"v5 host", true, true, 7, 1, false, false, {{"DVBSendFltMsg", msg, 50}}, 1200},
      {"v5 host, table re-read",
       true,
       true,
       7,
       1,
       true,
       false,
       {{"DVBSendFltMsg", msg, 50}, {"DVBParams", kReadChannelTableCode, 1200}},
       0},
      {"old host",
       true,
       false,
       9,
       1,
       false,
       true,
       {{"DVBParams", 0x10008, 0},
        {"DVBParams", 1, 0},
        {"DVBParams", 2, 50},
        {"DVBParams", 4, 50},
        {"DVBParams", 0x18, 250}},
       0},
      {"old host, table re-read",
       true,
       false,
       9,
       1,
       true,
       true,
       {{"DVBParams", 0x10008, 0},
        {"DVBParams", 1, 0},
        {"DVBParams", 2, 50},
        {"DVBParams", 4, 50},
        {"DVBParams", 0x18, 250},
        {"DVBParams", kReadChannelTableCode, 0}},
       0},
      {"old host, FillTpInfo fails", true, false, 9, 0, false, true, {}, 0},
      {"old host, FillTpInfo fails, table re-read",
       true,
       false,
       9,
       0,
       true,
       true,
       {{"DVBParams", kReadChannelTableCode, 0}},
       0},
  };

  for (const SwitchCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    SetUp();
    if (!tc.loaded) UseSubPluginEntries(nullptr);
    HostIsV5.Store(tc.v5 ? 1 : 0);
    FillResult = tc.fillResult;

    const uint64_t startUs = platform::MonotonicMicroseconds();
    SwitchChannel(tc.channelId, tc.reread);
    const uint64_t endUs = platform::MonotonicMicroseconds();

    std::vector<fakehost::Call> calls = fakehost::Calls();
    ASSERT_EQ(calls.size(), tc.steps.size());
    uint64_t previousUs = startUs;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i].name, tc.steps[i].name);
      EXPECT_EQ(CodeOf(calls[i]), tc.steps[i].code);
      if (calls[i].name == "DVBParams") {
        EXPECT_EQ(calls[i].a, reinterpret_cast<uintptr_t>(HostParamBlock));
      } else {
        EXPECT_EQ(calls[i].a, 0u);
        EXPECT_EQ(calls[i].c, tc.channelId);
      }
      uint64_t pauseUs = calls[i].atUs - previousUs;
      EXPECT_GE(pauseUs, tc.steps[i].pauseBeforeMs * 1000ull);
      EXPECT_LT(pauseUs, (tc.steps[i].pauseBeforeMs + kSlackMs) * 1000ull);
      previousUs = calls[i].atUs;
    }
    EXPECT_GE(endUs - previousUs, tc.pauseAfterMs * 1000ull);
    EXPECT_LT(endUs - previousUs, (tc.pauseAfterMs + kSlackMs) * 1000ull);

    std::lock_guard<std::mutex> guard(FillLogLock);
    if (tc.fillCalled) {
      ASSERT_EQ(FillLog.size(), 1u);
      EXPECT_EQ(FillLog[0].channelId, tc.channelId);
      EXPECT_EQ(FillLog[0].block, static_cast<void*>(HostParamBlock));
      // The tuning data are in place before the host is told to latch them.
      if (!calls.empty() && CodeOf(calls[0]) == 0x10008) {
        EXPECT_LE(FillLog[0].atUs, calls[0].atUs);
      }
    } else {
      EXPECT_TRUE(FillLog.empty());
    }
  }
}

// Waits for a condition with a generous deadline.
template <typename Condition>
bool Eventually(Condition condition, uint32_t deadlineMs = 10000) {
  const uint64_t end = platform::MonotonicMicroseconds() + deadlineMs * 1000ull;
  while (!condition()) {
    if (platform::MonotonicMicroseconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t FillCount() {
  std::lock_guard<std::mutex> guard(FillLogLock);
  return FillLog.size();
}

// Requests that arrive during a switch do not queue: the latest replaces the
// pending one, and the next switch carries out that one alone. Each switch's
// tuning codes and re-read run as one block.
TEST_F(SwitchTest, RequestsDuringASwitchLeaveOnlyTheLatest) {
  HostIsV5.Store(0);
  std::vector<std::thread> clients;
  clients.emplace_back([] { SwitchChannel(3, true); });
  ASSERT_TRUE(Eventually([] { return FillCount() == 1; }));
  // Four more while the first switch pauses, one after the other.
  for (uint32_t id : {10u, 11u, 12u, 13u}) {
    clients.emplace_back([id] { SwitchChannel(id, id == 12); });
    ASSERT_TRUE(Eventually([id] { return PendingSwitch() == id; })) << id;
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(PendingSwitch(), 0u);

  const std::vector<uintptr_t> block = {0x10008, 1, 2, 4, 0x18, kReadChannelTableCode};
  std::vector<fakehost::Call> calls = fakehost::Calls();
  ASSERT_EQ(calls.size(), 2 * block.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(CodeOf(calls[i]), block[i % block.size()]);

  std::lock_guard<std::mutex> guard(FillLogLock);
  ASSERT_EQ(FillLog.size(), 2u);
  EXPECT_EQ(FillLog[0].channelId, 3u);
  EXPECT_EQ(FillLog[1].channelId, 13u);  // the latest; 10 to 12 never reach the host
  EXPECT_GE(FillLog[1].atUs, calls[block.size() - 1].atUs);
}

// Fifty requests at once on a v5 host: at most two switches, and every
// caller is back within about two switches' time.
TEST_F(SwitchTest, AFloodCostsEachCallerAtMostTwoSwitches) {
  HostIsV5.Store(1);
  constexpr int kClients = 50;
  std::vector<std::thread> clients;
  std::atomic<uint64_t> longestUs{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &longestUs] {
      const uint64_t start = platform::MonotonicMicroseconds();
      SwitchChannel(100 + i);
      const uint64_t took = platform::MonotonicMicroseconds() - start;
      uint64_t seen = longestUs;
      while (took > seen && !longestUs.compare_exchange_weak(seen, took)) {
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const std::vector<fakehost::Call> calls = fakehost::Calls();
  EXPECT_GE(calls.size(), 1u);
  EXPECT_LE(calls.size(), 2u);
  EXPECT_LT(longestUs.load(), (2 * 1250 + 2 * kSlackMs) * 1000ull);
}

// The close ends a switch's pause and every waiting caller at once, and
// refuses later requests until the next start.
TEST_F(SwitchTest, CloseEndsThePausesAtOnce) {
  HostIsV5.Store(1);
  std::vector<std::thread> clients;
  for (uint32_t id = 1; id <= 20; ++id) clients.emplace_back([id] { SwitchChannel(id); });
  ASSERT_TRUE(Eventually([] { return fakehost::CallNames().size() == 1; }));
  const uint64_t start = platform::MonotonicMicroseconds();
  Lifecycle.Store(Phase::Closing);
  CloseChannelSwitching();
  for (std::thread& t : clients) t.join();
  EXPECT_LT(platform::MonotonicMicroseconds() - start, uint64_t{kSlackMs} * 1000);
  EXPECT_EQ(fakehost::CallNames().size(), 1u);  // nothing more reaches the host

  SwitchChannel(5);  // closed: returns at once, no call
  EXPECT_EQ(fakehost::CallNames().size(), 1u);
  Lifecycle.Store(Phase::Running);
  HostIsV5.Store(0);
  SwitchChannel(5);
  EXPECT_EQ(FillCount(), 1u);
}

// With a dialog back end, the note window is up while the host is driven and
// gone when the switch returns.
TEST_F(SwitchTest, NoteWindowDuringTheSwitch) {
  platform::ChooseDialogBackend(platform::DialogBackend::Headless);
  static const int kAnchor = 0;
  ModuleHandle = &kAnchor;
  HostWindow.Store(0x4242);

  // Old host: FillTpInfo runs while the window is shown.
  HostIsV5.Store(0);
  SwitchChannel(5, true);
  ASSERT_EQ(WindowsAtFill.size(), 1u);
  EXPECT_EQ(WindowsAtFill[0].templateName, "CHCHANGE");
  EXPECT_EQ(WindowsAtFill[0].title, "Nimbusrelayer");
  EXPECT_EQ(WindowsAtFill[0].text, "Remote channel change");
  EXPECT_EQ(WindowsAtFill[0].owner, 0x4242u);
  EXPECT_TRUE(WindowsAtFill[0].visible);
  EXPECT_TRUE(platform::OpenDialogs().empty());

  // v5 host: watched from another thread through the 1,250 ms.
  HostIsV5.Store(1);
  std::atomic<bool> done{false}, seen{false};
  std::thread watcher([&] {
    while (!done) {
      for (const SeenWindow& w : WindowsNow())
        if (w.templateName == "CHCHANGE" && w.visible) seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SwitchChannel(6, false);
  done = true;
  watcher.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(platform::OpenDialogs().empty());
  EXPECT_EQ(fakehost::CallNames().size(), 7u);  // six DVBParams, one DVBSendFltMsg
}

}  // namespace
}  // namespace nimbus
