// The XNS listener and connection threads over real sockets. Each scenario
// runs in a fresh child process inside its own network namespace (loopback
// only), so fixed ports never meet the machine's or another test's.
#include "xns/xns_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/fake_host.h"
#include "fakes/loopback.h"
#include "plugin/state.h"
#include "stream/consumer.h"
#include "stream/pack_ring.h"

namespace {

using fakehost::Connect;
using fakehost::FreePort;

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 1400;

// Failures end the child with a message on stderr, which the parent shows.
#define REQUIRE(condition, what)                                                      \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: %s (%s)\n", __FILE__, __LINE__, what, #condition); \
      std::_Exit(1);                                                                  \
    }                                                                                 \
  } while (0)

void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot make a private network namespace: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
            (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
  if (s >= 0) close(s);
  if (!up) {
    std::fprintf(stderr, "cannot bring loopback up in the namespace: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
}

bool WaitFor(const std::function<bool()>& condition, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

void SendText(int s, const std::string& text) {
  (void)send(s, text.data(), text.size(), MSG_NOSIGNAL);
}

// Exactly n bytes, or fewer when the peer closes or the time runs out.
std::string Receive(int s, size_t n, int ms = 3000) {
  std::string data;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (data.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{s, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buffer[65536];
    ssize_t got = recv(s, buffer, std::min(sizeof buffer, n - data.size()), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// The peer closes without sending anything more.
bool ClosedByPeer(int s, int ms = 3000) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(s, &c, 1, 0) <= 0;
}

std::string Pad(std::string text) {
  text.resize(32, ' ');
  return text;
}

std::string Command(int s, const std::string& text, size_t replyLength = 32) {
  SendText(s, text + "\r\n");
  return Receive(s, replyLength);
}

// Hands packs over the way the ingest does while clients are registered.
class Feeder {
 public:
  Feeder() {
    thread_ = std::thread([this] {
      uint8_t pack[2048] = {0x00, 0x00, 0x01, 0xBA};  // pack start code, then filler
      while (!stop_) {
        {
          // As the host's data thread, never while a filter start empties
          // the ring.
          std::lock_guard<std::mutex> consumers(nimbus::ConsumerLock);
          if (nimbus::ConsumerCount.Load() > 0) nimbus::Packs.Write(pack, sizeof pack);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void SetUpRelayer(uint16_t port) {
  EnterPrivateNetwork();
  fakehost::Reset();
  nimbus::Settings.XNS_PORT.Store(port);
  nimbus::Settings.EnableXNS.Store(1);
  // A first thread lets runtimes start their own helper threads (sanitizers
  // do), so that later thread counts compare like with like.
  std::thread([] {}).join();
}

bool CountsAre(int32_t open, int32_t consumers) {
  return nimbus::XnsOpenCount.Load() == open && nimbus::ConsumerCount.Load() == consumers;
}

// Stopping the server while one client reads, one idles with the file
// open and one idles without it; then a restart and the close.
void StopWhileClientsRead() {
  SetUpRelayer(kPort);
  const int threadsBefore = ThreadCount();
  nimbus::ApplyXnsServer();
  Feeder feeder;

  int reader = Connect(kPort), idleOpen = Connect(kPort), idle = Connect(kPort);
  REQUIRE(reader >= 0 && idleOpen >= 0 && idle >= 0, "connect");
  REQUIRE(Command(reader, "HELLO XSTREAM 6.0", 11) == "HELLO XBOX!", "greeting");
  REQUIRE(Command(reader, "OPEN,Test.(0).mpg") == Pad("2147483647 OK"), "open");
  REQUIRE(Command(idleOpen, "OPEN,Test.(0).mpg") == Pad("2147483647 OK"), "second open");
  REQUIRE(CountsAre(2, 2), "two files open");

  std::atomic<int> reads{0};
  std::atomic<bool> cut{false};
  std::thread readLoop([&] {
    for (;;) {
      SendText(reader, "READ,0,65536\r\n");
      std::string line = Receive(reader, 32);
      if (line.size() < 32) break;  // no answer: the connection went
      if (line == Pad("2048 OK")) {
        if (Receive(reader, 2048).size() < 2048) break;
      } else if (line != Pad("0 OK")) {
        std::fprintf(stderr, "unexpected line [%s]\n", line.c_str());
        std::_Exit(1);
      }
      ++reads;
    }
    cut = true;
  });
  REQUIRE(WaitFor([&] { return reads >= 20; }, 5000), "twenty reads");

  nimbus::Settings.EnableXNS.Store(0);
  nimbus::ApplyXnsServer();
  // The reader and the idle one with the file open are cut at once; their
  // registrations come back.
  REQUIRE(WaitFor([&] { return cut.load(); }, 3000), "reader cut at the stop");
  readLoop.join();
  REQUIRE(ClosedByPeer(idleOpen), "idle connection with the file open cut");
  REQUIRE(WaitFor([] { return CountsAre(0, 0); }, 3000), "counts back to zero");
  REQUIRE(Connect(kPort) < 0, "no listener after the stop");
  // A connection without a file open ends after its next command.
  REQUIRE(Command(idle, "TELL") == Pad("-1 OK"), "idle still answered once");
  REQUIRE(ClosedByPeer(idle), "idle connection closed after its command");

  // A restart serves again; the close cuts what is connected and joins all.
  nimbus::Settings.EnableXNS.Store(1);
  nimbus::ApplyXnsServer();
  int late = Connect(kPort);
  REQUIRE(late >= 0, "connect after the restart");
  REQUIRE(Command(late, "OPEN,x") == Pad("2147483647 OK"), "open after the restart");
  nimbus::Settings.EnableXNS.Store(0);
  nimbus::CloseXnsServer();
  REQUIRE(ClosedByPeer(late), "connection cut by the close");
  REQUIRE(CountsAre(0, 0), "counts after the close");
  for (int s : {reader, idleOpen, idle, late}) close(s);
  REQUIRE(ThreadCount() == threadsBefore + 1,
          "only the feeder thread left");  // no dangling threads
  std::_Exit(0);
}

// A client that leaves with the file open gives its registration back; a
// client that connects and leaves at once changes nothing.
void ClientLeavesWithFileOpen() {
  SetUpRelayer(kPort);
  nimbus::ApplyXnsServer();
  int quick = Connect(kPort);
  REQUIRE(quick >= 0, "connect");
  close(quick);
  int leaver = Connect(kPort);
  REQUIRE(Command(leaver, "OPEN,x") == Pad("2147483647 OK"), "open");
  REQUIRE(CountsAre(1, 1), "registered");
  close(leaver);
  REQUIRE(WaitFor([] { return CountsAre(0, 0); }, 3000), "registration given back");
  nimbus::Settings.EnableXNS.Store(0);
  nimbus::CloseXnsServer();
  std::_Exit(0);
}

// A port held by someone else: no server, no accept thread, and the close
// still works.
void PortInUse() {
  SetUpRelayer(kPort);
  int squatter = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  REQUIRE(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(squatter, 5) == 0,
          "squatter listens");
  const int threadsBefore = ThreadCount();
  nimbus::ApplyXnsServer();
  REQUIRE(ThreadCount() == threadsBefore, "no accept thread started");
  int probe = Connect(kPort);
  REQUIRE(probe >= 0, "connect");
  int accepted = accept(squatter, nullptr, nullptr);
  REQUIRE(accepted >= 0, "the squatter took the connection");
  // Once the port is free, the next start succeeds.
  close(probe);
  close(accepted);
  close(squatter);
  nimbus::ApplyXnsServer();
  REQUIRE(ThreadCount() == threadsBefore + 1, "accept thread after a free port");
  nimbus::Settings.EnableXNS.Store(0);
  nimbus::CloseXnsServer();
  REQUIRE(ThreadCount() == threadsBefore, "accept thread joined");
  std::_Exit(0);
}

class XnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(XnsServerTest, StopCutsOpenFilesAndCloseJoinsEveryThread) {
  EXPECT_EXIT(StopWhileClientsRead(), ::testing::ExitedWithCode(0), "");
}

TEST_F(XnsServerTest, ClientLeavingWithTheFileOpenGivesItBack) {
  EXPECT_EXIT(ClientLeavesWithFileOpen(), ::testing::ExitedWithCode(0), "");
}

TEST_F(XnsServerTest, PortInUseStartsNoServer) {
  EXPECT_EXIT(PortInUse(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
