// The poller and the gathered send, on the socket pair of either system: the
// same test runs on Linux and under Wine.
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace {

// A connected pair of sockets for each test: ends_[0] is the writer's end, which the poller
// watches, and ends_[1] the reader's. Fill brings the writer's end to the point where it would
// block, and Drain makes room again by reading at the other end.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::StartSockets();  // for Winsock; one more start is harmless
    ASSERT_TRUE(platform::SocketPair(ends_));
    ASSERT_TRUE(platform::SetSendNoWait(ends_[0], true));
  }
  // Runs also when an assertion in SetUp failed, so an end may still be kNoSocket here. The
  // sockets are closed before the socket library is stopped.
  void TearDown() override {
    platform::CloseSocket(ends_[0]);
    platform::CloseSocket(ends_[1]);
    platform::StopSockets();
  }

  // Sends until the writer's end takes nothing more; the bytes it took.
  size_t Fill() {
    const std::vector<char> chunk(16384, 'x');
    size_t total = 0;
    // Ten seconds bound the loop, so a socket that never reports itself full fails the test and
    // does not hang it.
    const uint64_t deadline = platform::MonotonicMicroseconds() + 10000000;
    while (platform::MonotonicMicroseconds() < deadline) {
      const long n =
          platform::SocketSend(ends_[0], chunk.data(), chunk.size(), platform::kSendNoWait);
      if (n < 0) {
        EXPECT_TRUE(platform::IsWouldBlock(platform::LastSocketError()));
        return total;
      }
      // A send may take only part of the chunk, so the sum counts what was accepted, not what was
      // offered.
      total += static_cast<size_t>(n);
    }
    ADD_FAILURE() << "the socket never filled";
    return total;
  }

  // Reads exactly count bytes from the reader's end.
  std::string Drain(size_t count) {
    std::string got;
    char chunk[16384];
    while (got.size() < count) {
      // One receive may return fewer bytes than asked for, hence the loop. The smaller of the two
      // sizes keeps it from taking bytes beyond count.
      const long n =
          platform::SocketReceive(ends_[1], chunk, std::min(sizeof chunk, count - got.size()));
      // An error or a closed peer ends the loop early; the short string then fails the caller's
      // comparison.
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  int ends_[2] = {platform::kNoSocket, platform::kNoSocket};
};

TEST_F(PollerTest, GatheredSendKeepsTheSlicesInOrder) {
  const std::string a = "first ", b = "second ", c(3000, 'c');
  const platform::SocketSlice slices[] = {platform::MakeSlice(a.data(), a.size()),
                                          platform::MakeSlice(b.data(), b.size()),
                                          platform::MakeSlice(c.data(), c.size())};
  const long sent = platform::SocketSendGather(ends_[0], slices, 3, platform::kSendNoWait);
  // All 6 + 7 + 3000 = 3013 bytes must go in one call, since the pair is still empty.
  ASSERT_EQ(sent, static_cast<long>(a.size() + b.size() + c.size()));
  EXPECT_EQ(Drain(static_cast<size_t>(sent)), a + b + c);
}

TEST_F(PollerTest, GatheredSendOnAFullSocketWouldBlock) {
  // Fill ends when a chunk of 16384 bytes is refused; the test relies on a single byte being
  // refused then too.
  Fill();
  char byte = 'y';
  const platform::SocketSlice slice = platform::MakeSlice(&byte, 1);
  EXPECT_EQ(platform::SocketSendGather(ends_[0], &slice, 1, platform::kSendNoWait), -1);
  EXPECT_TRUE(platform::IsWouldBlock(platform::LastSocketError()));
}

TEST_F(PollerTest, ReportsAFullSocketOnlyOnceItHasRoom) {
  platform::Poller poller;
  ASSERT_TRUE(poller.Open());
  const size_t filled = Fill();
  ASSERT_GT(filled, 0u);
  int tag = 0;
  ASSERT_TRUE(poller.Add(ends_[0], &tag));
  platform::Poller::Ready ready[4] = {};
  // Watched for input only: a socket with room is not reported.
  EXPECT_EQ(poller.Wait(ready, 4, 50), 0);
  ASSERT_TRUE(poller.WatchRoom(ends_[0], &tag, true));
  const uint64_t before = platform::MonotonicMicroseconds();
  EXPECT_EQ(poller.Wait(ready, 4, 100), 0);
  EXPECT_GE(platform::MonotonicMicroseconds() - before, 80000u);  // it waited its time-out

  EXPECT_EQ(Drain(filled), std::string(filled, 'x'));
  int n = 0;
  const uint64_t deadline = platform::MonotonicMicroseconds() + 5000000;
  while (n == 0 && platform::MonotonicMicroseconds() < deadline) n = poller.Wait(ready, 4, 100);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ready[0].tag, &tag);
  EXPECT_TRUE(ready[0].room);
  EXPECT_FALSE(ready[0].input);
  // Level-triggered: still reported while it has room.
  EXPECT_EQ(poller.Wait(ready, 4, 100), 1);
  // Until room is no longer asked for.
  ASSERT_TRUE(poller.WatchRoom(ends_[0], &tag, false));
  EXPECT_EQ(poller.Wait(ready, 4, 50), 0);

  poller.Remove(ends_[0]);
  EXPECT_EQ(poller.Wait(ready, 4, 50), 0);
}

// A peer that goes is reported at once, whether or not the socket waits for
// room, and whether it closes or only ends its input; input it sends is
// reported too, and a receive tells the one from the other.
TEST_F(PollerTest, ReportsAPeerThatGoesOrSends) {
  struct Case {
    const char* what;
    bool full;   // the socket waits for room
    int leaves;  // 0: sends a byte, 1: ends its input, 2: closes
  } cases[] = {
      {"closes, socket with room", false, 2},
      {"closes, socket full", true, 2},
      {"ends its input", false, 1},
      {"sends a byte", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    platform::Poller poller;
    ASSERT_TRUE(poller.Open());
    if (c.full) Fill();
    int tag = 0;
    ASSERT_TRUE(poller.Add(ends_[0], &tag));
    if (c.full) {
      ASSERT_TRUE(poller.WatchRoom(ends_[0], &tag, true));
    }
    platform::Poller::Ready ready[4] = {};
    ASSERT_EQ(poller.Wait(ready, 4, 50), 0);
    if (c.leaves == 0) {
      ASSERT_EQ(platform::SocketSend(ends_[1], "x", 1, 0), 1);
    } else if (c.leaves == 1) {
      ASSERT_EQ(shutdown(ends_[1], 1), 0);  // SHUT_WR and SD_SEND are both 1
    } else {
      platform::CloseSocket(ends_[1]);
      ends_[1] = platform::kNoSocket;
    }
    const uint64_t before = platform::MonotonicMicroseconds();
    int n = 0;
    while (n == 0 && platform::MonotonicMicroseconds() - before < 5000000)
      n = poller.Wait(ready, 4, 100);
    ASSERT_EQ(n, 1);
    EXPECT_LT(platform::MonotonicMicroseconds() - before, 50000u);
    EXPECT_EQ(ready[0].tag, &tag);
    EXPECT_TRUE(ready[0].input);
    char byte = 0;
    const long got = platform::SocketReceiveNoWait(ends_[0], &byte, 1);
    if (c.leaves == 0) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(byte, 'x');
    } else {
      EXPECT_LE(got, 0);  // the end of input, or a reset
    }
  }
}

TEST_F(PollerTest, WaitsItsTimeOutWithNothingWatched) {
  platform::Poller poller;
  ASSERT_TRUE(poller.Open());
  platform::Poller::Ready ready[4] = {};
  const uint64_t before = platform::MonotonicMicroseconds();
  EXPECT_EQ(poller.Wait(ready, 4, 50), 0);
  EXPECT_GE(platform::MonotonicMicroseconds() - before, 40000u);
}

}  // namespace
