// The registry's close ends every wait of a connection thread at once, on
// the socket pair of either system: the same test runs on Linux and under
// Wine, where a shutdown from another thread does not wake a poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"

namespace {

constexpr uint64_t kSecondUs = 1'000'000;
// A prompt close: each thread's wait ends within this of the shutdown.
constexpr uint64_t kCloseBoundUs = 2 * kSecondUs;
// The waits' own deadlines, far beyond the bound.
constexpr uint64_t kFarUs = 60 * kSecondUs;

// Waits until condition holds or timeoutUs passes; whether it holds.
bool WaitFor(const std::function<bool()>& condition, uint64_t timeoutUs) {
  const uint64_t end = platform::MonotonicMicroseconds() + timeoutUs;
  while (!condition()) {
    if (platform::MonotonicMicroseconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct WaitCase {
  const char* name;
  // The wait on the connection's socket; its result.
  std::function<long(int socket)> wait;
};

// Shared with the connection and the closer, so that one that never returns
// touches nothing freed.
struct Shared {
  platform::ConnectionRegistry registry{"nrl-test-conn"};
  std::atomic<bool> entered{false};
  std::atomic<long> result{-2};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> closeUs{0};
};

TEST(ConnectionCloseTest, EndsEveryWaitOfAConnectionThreadPromptly) {
  const std::vector<WaitCase> cases = {
      {"a receive with a far deadline",
       [](int s) {
         char byte;
         return platform::ReceiveBy(s, &byte, 1, platform::MonotonicMicroseconds() + kFarUs);
       }},
      {"a receive with no deadline",
       [](int s) {
         char byte;
         return platform::ReceiveBy(s, &byte, 1, UINT64_MAX);
       }},
      {"a send waiting for room that the peer never makes",
       [](int s) {
         // More than any socket buffer holds.
         const std::vector<char> bytes(32 << 20, 'x');
         return platform::SendAll(s, bytes.data(), bytes.size(), kFarUs / 1000);
       }},
  };
  platform::StartSockets();  // for Winsock; one more start is harmless
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_TRUE(platform::SocketPair(ends));
    // Leaked when a thread does not end, as it still uses it.
    auto* shared = new Shared;
    const auto wait = c.wait;
    ASSERT_TRUE(shared->registry.Start(
        ends[0], [shared, wait](platform::ConnectionRegistry::Connection& conn) {
          shared->entered = true;
          shared->result = wait(conn.socket);
          shared->registry.Finish(conn);
        }));
    ASSERT_TRUE(WaitFor([shared] { return shared->entered.load(); }, 5 * kSecondUs));
    // Lets the thread reach its wait; the close must end it either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread closer([shared] {
      const uint64_t start = platform::MonotonicMicroseconds();
      shared->registry.CloseAll();
      shared->closeUs = platform::MonotonicMicroseconds() - start;
      shared->closed = true;
    });
    if (!WaitFor([shared] { return shared->closed.load(); }, 5 * kCloseBoundUs)) {
      closer.detach();
      platform::CloseSocket(ends[1]);
      ADD_FAILURE() << "the registry's close did not end the wait within "
                    << 5 * kCloseBoundUs / 1000 << " ms";
      continue;
    }
    closer.join();
    EXPECT_LT(shared->closeUs.load(), kCloseBoundUs);
    EXPECT_LE(shared->result.load(), 0) << "the wait ended without its socket's end";
    EXPECT_GT(shared->result.load(), -2) << "the wait never returned";
    platform::CloseSocket(ends[1]);
    delete shared;
  }
  platform::StopSockets();
}

}  // namespace
