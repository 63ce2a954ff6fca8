#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/loopback.h"
#include "platform/clock.h"

namespace {

using fakehost::Connect;
using fakehost::FreePort;

using Connection = platform::ConnectionRegistry::Connection;

// What the client sees within the time: a byte, the end, or nothing yet.
enum class Seen { Byte, End, Nothing };
Seen Watch(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return Seen::Nothing;
  char c;
  return recv(s, &c, 1, 0) == 1 ? Seen::Byte : Seen::End;
}

// A server whose connections greet with "h", wait for one byte (idle until
// then), then stay busy until released, and answer "b" when they go.
class CapTest : public ::testing::Test {
 protected:
  void Start(size_t cap) {
    port = FreePort();
    ASSERT_TRUE(listener.Start(
        port, 64, cap, registry, [this] { return running.load(); },
        [this](Connection& c) { Serve(c); }));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
    }
    wake.notify_all();
    running = false;
    listener.Stop();
    registry.CloseAll();
    for (int s : clients) close(s);
  }
  void Serve(Connection& c) {
    const int socket = c.socket;
    (void)send(socket, "h", 1, MSG_NOSIGNAL);
    char byte;
    ssize_t got;
    // A digit sets the connection's rank, which it answers with "r"; it
    // stays idle.
    while ((got = platform::ReceiveBy(socket, &byte, 1,
                                      platform::MonotonicMicroseconds() + 30'000'000)) == 1 &&
           byte >= '0' && byte <= '9') {
      registry.SetRank(c, byte - '0');
      (void)send(socket, "r", 1, MSG_NOSIGNAL);
    }
    if (got == 1) {
      registry.SetIdle(c, false);
      ++busy;
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return released; });
      (void)send(socket, "b", 1, MSG_NOSIGNAL);
    }
    registry.Finish(c);
  }
  int Client() {
    const int s = Connect(port);
    clients.push_back(s);
    return s;
  }

  uint16_t port = 0;
  std::atomic<bool> running{true};
  platform::ConnectionRegistry registry{"nrl-test-conn"};
  platform::TcpListener listener{"nrl-test-accept"};
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  std::vector<int> clients;
  std::atomic<int> busy{0};
};

// Waits for a condition with a generous deadline.
template <typename Condition>
bool Eventually(Condition condition) {
  const uint64_t end = platform::MonotonicMicroseconds() + 10'000'000;
  while (!condition()) {
    if (platform::MonotonicMicroseconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Past the cap the connection idle the longest is closed for the new one;
// a busy connection is never chosen.
TEST_F(CapTest, TheOldestIdleMakesRoom) {
  Start(3);
  const int a = Client();
  ASSERT_EQ(Watch(a, 5000), Seen::Byte);
  const int b = Client();
  ASSERT_EQ(Watch(b, 5000), Seen::Byte);
  const int c = Client();
  ASSERT_EQ(Watch(c, 5000), Seen::Byte);
  // a is busy now; b is the oldest idle one.
  ASSERT_EQ(send(a, "x", 1, 0), 1);
  ASSERT_TRUE(Eventually([this] { return busy == 1; }));
  const int d = Client();
  EXPECT_EQ(Watch(d, 5000), Seen::Byte);
  EXPECT_EQ(Watch(b, 5000), Seen::End);
  EXPECT_EQ(Watch(c, 200), Seen::Nothing);
  EXPECT_EQ(Watch(a, 200), Seen::Nothing);
  // Next goes c, then d; a stays.
  const int e = Client();
  EXPECT_EQ(Watch(e, 5000), Seen::Byte);
  EXPECT_EQ(Watch(c, 5000), Seen::End);
  EXPECT_EQ(Watch(d, 200), Seen::Nothing);
  EXPECT_EQ(Watch(a, 200), Seen::Nothing);
}

// Past the cap the lowest rank makes room first (one that never sent a whole
// request before one served, before one that holds something), the one idle
// longest within a rank; a rank given later does not make a connection
// younger.
TEST_F(CapTest, TheLowestRankMakesRoomFirst) {
  Start(4);
  const char ranks[] = {'2', '1', '0', '2'};  // a b c d, oldest first
  int s[9];
  for (int i = 0; i < 4; ++i) {
    s[i] = Client();
    ASSERT_EQ(Watch(s[i], 5000), Seen::Byte);
    if (ranks[i] != '0') {
      ASSERT_EQ(send(s[i], &ranks[i], 1, 0), 1);
      ASSERT_EQ(Watch(s[i], 5000), Seen::Byte);
    }
  }
  // Each newcomer pushes out one, and some are then served (rank 1).
  struct Step {
    bool served;  // the newcomer sets rank 1 once in
    int goes;     // index of the connection pushed out
  } steps[] = {
      {true, 2},   // e: c, of rank 0 although the newest of the four
      {false, 1},  // f: b, the older of rank 1 (e is younger)
      {false, 5},  // g: f, of rank 0
      {true, 6},   // h: g, of rank 0
      {true, 4},   // i: e, the oldest of rank 1; a and d (rank 2) stay
  };
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    const int newcomer = s[4 + n] = Client();
    ASSERT_EQ(Watch(newcomer, 5000), Seen::Byte);
    EXPECT_EQ(Watch(s[steps[n].goes], 5000), Seen::End);
    if (steps[n].served) {
      ASSERT_EQ(send(newcomer, "1", 1, 0), 1);
      ASSERT_EQ(Watch(newcomer, 5000), Seen::Byte);
    }
  }
  EXPECT_EQ(Watch(s[0], 200), Seen::Nothing);
  EXPECT_EQ(Watch(s[3], 200), Seen::Nothing);
}

// With every connection busy, a new one waits for a place instead of being
// turned away, and is served as soon as one ends.
TEST_F(CapTest, ANewClientWaitsWhileAllAreBusy) {
  Start(2);
  const int a = Client();
  const int b = Client();
  ASSERT_EQ(Watch(a, 5000), Seen::Byte);
  ASSERT_EQ(Watch(b, 5000), Seen::Byte);
  ASSERT_EQ(send(a, "x", 1, 0), 1);
  ASSERT_EQ(send(b, "x", 1, 0), 1);
  ASSERT_TRUE(Eventually([this] { return busy == 2; }));
  const int c = Client();
  EXPECT_EQ(Watch(c, 300), Seen::Nothing);  // accepted by the kernel, not yet served
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  wake.notify_all();
  EXPECT_EQ(Watch(a, 5000), Seen::Byte);
  EXPECT_EQ(Watch(c, 5000), Seen::Byte);
}

// A receive with a deadline gives up at it.
TEST(ReceiveByTest, GivesUpAtTheDeadline) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char buffer[4];
  const uint64_t start = platform::MonotonicMicroseconds();
  errno = 0;
  EXPECT_EQ(platform::ReceiveBy(pair[0], buffer, sizeof buffer, start + 200000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const uint64_t took = platform::MonotonicMicroseconds() - start;
  EXPECT_GE(took, 200000u);
  EXPECT_LT(took, 2000000u);
  ASSERT_EQ(write(pair[1], "ab", 2), 2);
  EXPECT_EQ(platform::ReceiveBy(pair[0], buffer, sizeof buffer, start + 60'000'000), 2);
  close(pair[1]);
  EXPECT_EQ(platform::ReceiveBy(pair[0], buffer, sizeof buffer, UINT64_MAX), 0);
  close(pair[0]);
}

// With no deadline the receive blocks until bytes come, and a shutdown from
// another thread ends it: what the registry's close relies on.
TEST(ReceiveByTest, NoDeadlineWaitsForBytesAndEndsAtAShutdown) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int client = Connect(ntohs(address.sin_port));
  ASSERT_GE(client, 0);
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);

  // Shared with the readers, so that one that never returns touches nothing freed.
  struct Shared {
    std::atomic<long> got{-2};
    char buffer[8];
  };
  auto shared = std::make_shared<Shared>();
  auto receive = [shared, served] {
    shared->got = platform::ReceiveBy(served, shared->buffer, sizeof shared->buffer, UINT64_MAX);
  };
  std::thread reader(receive);
  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  reader.join();
  EXPECT_EQ(shared->got.load(), 3);

  shared->got = -2;
  std::thread blocked(receive);
  // The reader is in its receive, or about to be: the shutdown ends it either way.
  shutdown(served, SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shared->got.load() == -2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (shared->got.load() == -2) {
    blocked.detach();
    FAIL() << "a receive without deadline did not end at the socket's shutdown";
  }
  blocked.join();
  EXPECT_EQ(shared->got.load(), 0);
  close(served);
  close(client);
  close(listener);
}

}  // namespace
