// The broadcast's sockets never block the host's data thread, on either
// system: a call on one with nothing to do returns at once. Runs on Linux and
// under Wine.
#include "stream/rtp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/socket.h"

namespace nimbus {
namespace {

TEST(RtpSessionTest, SocketsDoNotBlock) {
  ASSERT_TRUE(platform::StartSockets());
  RtpSession session;
  bool created = false;
  for (uint16_t base = 41000; base < 42000 && !created; base += 2)
    created = session.Create(base, INADDR_LOOPBACK);
  ASSERT_TRUE(created) << "no two free ports";
  for (int fd : {session.SendingSocket(), session.RtcpSocket()}) {
    SCOPED_TRACE(fd);
    sockaddr_in own{};
    ASSERT_TRUE(platform::LocalAddress(fd, &own));
    // Should the receive wait, a datagram ends it after 2 s, and the test
    // fails rather than hangs.
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    std::thread rescue([&] {
      std::unique_lock<std::mutex> held(lock);
      if (done.wait_for(held, std::chrono::seconds(2), [&] { return returned; })) return;
      const int sender = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      platform::SocketSendTo(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&own),
                             sizeof own);
      platform::CloseSocket(sender);
    });
    const uint64_t before = platform::MonotonicMicroseconds();
    char byte;
    const long n = platform::SocketReceive(fd, &byte, 1);
    const int error = platform::LastSocketError();
    const uint64_t took = platform::MonotonicMicroseconds() - before;
    {
      std::lock_guard<std::mutex> held(lock);
      returned = true;
    }
    done.notify_all();
    rescue.join();
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(platform::IsWouldBlock(error)) << platform::SocketErrorText(error);
    EXPECT_LT(took, 1000000u);
  }
  session.Destroy();
  platform::StopSockets();
}

}  // namespace
}  // namespace nimbus
