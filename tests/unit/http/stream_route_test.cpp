// The stream route against the fake host: header lines, every pack once and
// in order to each of several clients, the three ends and the counts. The
// packs go out from the stream sender, so these are its tests as well.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "fakes/temp_folder.h"
#include "http/http_server.h"
#include "http/stream_head.h"
#include "http/stream_sender.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/output_clock.h"
#include "stream/ps.h"
#include "unit/stream/stream_fixtures.h"

namespace nimbus {
namespace {

// One client: the handler on its own thread, a reader on the other end.
class Client {
 public:
  // A client that does not read (until Finish) stalls its stream.
  // A slow one reads at most bytesPerMs a millisecond until Unthrottle.
  explicit Client(const std::string& request, bool reads = true, int sendBuffer = 0,
                  size_t bytesPerMs = 0)
      : request_(request), bytesPerMs_(bytesPerMs) {
    platform::StartSockets();  // for Winsock; one more start is harmless
    EXPECT_TRUE(platform::SocketPair(ends_));
    if (sendBuffer > 0)
      platform::SetSocketOption(ends_[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    reader_ = std::thread([this, reads] {
      if (!reads) {
        std::unique_lock<std::mutex> lock(startLock_);
        startReading_.wait(lock, [this] { return readNow_; });
      }
      char chunk[65536];
      long n;
      const uint64_t startUs = platform::MonotonicMicroseconds();
      for (;;) {
        size_t room = sizeof chunk;
        if (const size_t rate = bytesPerMs_.load()) {
          const size_t allowed = (platform::MonotonicMicroseconds() - startUs) / 1000 * rate;
          if (count_ >= allowed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          room = std::min(room, allowed - count_);
        }
        if ((n = platform::SocketReceive(ends_[1], chunk, room)) <= 0) break;
        received_.append(chunk, static_cast<size_t>(n));
        count_ += static_cast<size_t>(n);
      }
    });
    handler_ = std::thread([this] {
      HandleHttpRequest(request_.c_str(), request_.size(), ends_[0]);
      endedUs_ = platform::MonotonicMicroseconds();
      platform::ShutdownSocket(ends_[0]);
    });
  }
  // Waits for the handler to return; returns everything the client read.
  std::string Finish() {
    StartReading();
    handler_.join();
    if (reader_.joinable()) reader_.join();
    platform::CloseSocket(ends_[0]);
    platform::CloseSocket(ends_[1]);
    platform::StopSockets();
    return received_;
  }
  // The client goes away: its end closes, so the next send fails. Closed,
  // not only shut down: a TCP pair (Windows) still takes bytes after that.
  void Leave() {
    platform::ShutdownSocket(ends_[1]);
    StartReading();
    reader_.join();  // its receive returns at the shutdown
    platform::CloseSocket(ends_[1]);
    ends_[1] = platform::kNoSocket;
  }
  void Unthrottle() { bytesPerMs_ = 0; }
  uint64_t EndedUs() const { return endedUs_; }
  size_t Received() const { return count_; }

 private:
  void StartReading() {
    {
      std::lock_guard<std::mutex> lock(startLock_);
      readNow_ = true;
    }
    startReading_.notify_all();
  }

  std::string request_;
  int ends_[2] = {-1, -1};
  std::string received_;
  std::atomic<uint64_t> endedUs_{0};
  std::atomic<size_t> count_{0};
  std::mutex startLock_;
  std::condition_variable startReading_;
  bool readNow_ = false;
  std::atomic<size_t> bytesPerMs_;
  std::thread reader_, handler_;
};

bool WaitFor(const std::function<bool()>& condition, uint32_t ms) {
  const uint64_t deadline = platform::MonotonicMicroseconds() + ms * 1000ull;
  while (!condition()) {
    if (platform::MonotonicMicroseconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool DataFilterRegistered() {
  for (const fakehost::Filter& f : fakehost::Filters())
    if (f.type == kDataFilterType) return true;
  return false;
}

// Pack i: a pack header with SCR i * 3600 and one video PES of `payload` bytes.
std::vector<uint8_t> TestPack(uint64_t i, size_t payload = 1000) {
  return streamtest::Join(streamtest::PackHeader(i * 3600, 25200), streamtest::Pes(0xE0, payload));
}

// The packs of a stream body as they came from the host: the head pack in
// front of them (a pack header and the system header) is taken out.
std::string HostPacks(const std::string& body) {
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  if (body.size() < kStreamHeadPackSize || !ps_validate(b, body.size()) ||
      !ps_is_system_header(b + kPsPackHeaderMin, body.size() - kPsPackHeaderMin) ||
      ps_system_header_length(b + kPsPackHeaderMin) + 6 != kStreamSystemHeaderSize) {
    ADD_FAILURE() << "the stream has no head pack";
    return body;
  }
  return body.substr(kStreamHeadPackSize);
}

constexpr char kRequest[] = "GET /dvbcore.mpg HTTP/1.0\r\nSession: 4242\r\n\r\n";

class StreamRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    Settings.EnableHTTP.Store(1);
    // The packs of each test pass the output clock as they are.
    ResetOutputClock();
    ServiceKind.Store(Service::kAudioVideo);
    ConsumerCount.Store(0);
    HttpClientCount.Store(0);
    BroadcastActive.Store(0);
    std::snprintf(SettingsPath, sizeof SettingsPath, "%s", folder_.File("Settings.ini").c_str());
    folder_.Write("Settings.ini", "[Nimbusrelayer]\nEnableHTTP=1\n");
  }
  void TearDown() override {
    StopStreamSender();
    Settings.Reset();
    SettingsPath[0] = '\0';
    ServiceKind.Store(Service::kUnset);
    HttpClientCount.Store(0);
    ConsumerCount.Store(0);
  }
  fakehost::SavedState saved_;  // the filter starts move the table versions
  fakehost::TempFolder folder_;
};

TEST_F(StreamRouteTest, EveryClientGetsEveryPackOnceAndInOrder) {
  constexpr int kClients = 3;
  constexpr int kPacks = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(kRequest));
  ASSERT_TRUE(
      WaitFor([] { return HttpClientCount.Load() == kClients && DataFilterRegistered(); }, 2000));
  EXPECT_EQ(ConsumerCount.Load(), kClients);

  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& c : clients)
          if (c->Received() == 0) return false;  // the header
        return true;
      },
      2000));
  const size_t headerBytes = clients[0]->Received();
  std::string expected;
  for (int i = 0; i < kPacks; ++i) {
    const std::vector<uint8_t> pack = TestPack(i + 1);
    expected.append(reinterpret_cast<const char*>(pack.data()), pack.size());
    fakehost::DeliverPack(pack.data(), pack.size());
    // Some packs arrive while the sender writes, some between its passes.
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& c : clients)
          if (c->Received() != headerBytes + kStreamHeadPackSize + expected.size()) return false;
        return true;
      },
      5000));
  // No more packs: every stream ends after its half-second wait.
  const uint64_t lastPackUs = platform::MonotonicMicroseconds();
  const std::string header =
      "HTTP/1.0 200 OK\r\nServer: Nimbusrelayer/0.1.2.0\r\nCache-Control: no-cache\r\nPragma: "
      "no-cache\r\nConnection: close\r\nContent-Type: video/mpeg\r\nPragma: "
      "client-id=4242\r\nPragma: features=\"broadcast,playlist\"\r\n\r\n";
  for (auto& c : clients) {
    const std::string got = c->Finish();
    EXPECT_GE(c->EndedUs() - lastPackUs, 450000u);
    EXPECT_LT(c->EndedUs() - lastPackUs, 2000000u);
    ASSERT_EQ(got.substr(0, header.size()), header);
    EXPECT_TRUE(HostPacks(got.substr(header.size())) == expected)
        << "stream of " << got.size() - header.size() << " bytes, expected " << expected.size();
  }
  EXPECT_EQ(HttpClientCount.Load(), 0);
  EXPECT_EQ(ConsumerCount.Load(), 0);
  EXPECT_FALSE(DataFilterRegistered());
}

// A client that stops reading never holds up the host's data thread, and
// the others get every pack. When it reads again within the ring's hold, it
// gets every pack too, as a player that pauses keeps its stream.
TEST_F(StreamRouteTest, StalledClientSlowsNobody) {
  Client stalled(kRequest, false);
  Client reader(kRequest);
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == 2; }, 2000));
  ASSERT_TRUE(WaitFor([&] { return reader.Received() > 0; }, 2000));  // the header
  const size_t header = reader.Received();
  constexpr int kPacks = 1500;  // far more than the stalled socket holds
  std::string expected;
  const uint64_t startUs = platform::MonotonicMicroseconds();
  for (int i = 0; i < kPacks; ++i) {
    const std::vector<uint8_t> pack = TestPack(i + 1);
    expected.append(reinterpret_cast<const char*>(pack.data()), pack.size());
    fakehost::DeliverPack(pack.data(), pack.size());
  }
  // Had the host waited for the stalled client (20 ms a pack, as it once
  // did), this would take half a minute.
  EXPECT_LT(platform::MonotonicMicroseconds() - startUs, 5000000u);
  const size_t total = header + kStreamHeadPackSize + expected.size();
  ASSERT_TRUE(WaitFor([&] { return reader.Received() == total; }, 5000))
      << reader.Received() << " bytes received of " << total;
  EXPECT_EQ(HttpClientCount.Load(), 2);
  const std::string got = reader.Finish();
  EXPECT_TRUE(HostPacks(got.substr(got.find("\r\n\r\n") + 4)) == expected)
      << got.size() << " bytes received of " << expected.size();
  const std::string stalledGot = stalled.Finish();
  EXPECT_TRUE(HostPacks(stalledGot.substr(stalledGot.find("\r\n\r\n") + 4)) == expected)
      << stalledGot.size() << " bytes received of " << expected.size();
  EXPECT_EQ(HttpClientCount.Load(), 0);
}

// A client that reads at half the stream's rate falls more than the ring
// behind: it skips whole packs and goes on, in order, and its stream lasts
// while it reads (it once ended at the first send after a lap, whose pack
// lay on the writer's very edge).
TEST_F(StreamRouteTest, SlowClientSkipsWholePacksAndGoesOn) {
  constexpr size_t kPayload = 1000;
  constexpr uint64_t kPackUs = 50;  // 20 MB/s of packs
  const size_t packSize = TestPack(1, kPayload).size();
  Client slow(kRequest, true, 65536, packSize * 1000 / kPackUs / 2);
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == 1 && DataFilterRegistered(); }, 2000));
  ASSERT_TRUE(WaitFor([&] { return slow.Received() > 0; }, 2000));  // the header
  const uint64_t startUs = platform::MonotonicMicroseconds();
  uint64_t i = 0;
  // Some 3 s, twice the ring ahead of the client.
  for (; i < 60000 && HttpClientCount.Load() == 1; ++i) {
    while (platform::MonotonicMicroseconds() < startUs + i * kPackUs)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    const std::vector<uint8_t> pack = TestPack(i + 1, kPayload);
    fakehost::DeliverPack(pack.data(), pack.size());
  }
  EXPECT_EQ(i, 60000u) << "the slow client's stream ended";
  EXPECT_EQ(HttpClientCount.Load(), 1);
  slow.Unthrottle();
  const std::string got = slow.Finish();
  const std::string body = HostPacks(got.substr(got.find("\r\n\r\n") + 4));
  // Whole packs, in order, some skipped; the last may be cut by the end.
  uint64_t previous = 0, gaps = 0, whole = 0;
  for (size_t at = 0; at + packSize <= body.size(); at += packSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(body.data() + at);
    const uint64_t number = ps_scr_base(p) / 3600;
    ASSERT_TRUE(TestPack(number, kPayload) == std::vector<uint8_t>(p, p + packSize))
        << "not a whole pack at byte " << at;
    ASSERT_GT(number, previous) << "out of order at byte " << at;
    gaps += number > previous + 1;
    previous = number;
    ++whole;
  }
  EXPECT_GT(gaps, 0u) << "the ring never came round to the slow client";
  EXPECT_GT(whole, 10000u);
}

// A client that goes is noticed at once, not at the next pack's write, so
// its place is free for the next one at the cap.
TEST_F(StreamRouteTest, AClientThatGoesFreesItsPlaceAtOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kMaxHttpClients; ++i) clients.push_back(std::make_unique<Client>(kRequest));
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == kMaxHttpClients; }, 2000));
  const auto pack = TestPack(1);
  fakehost::DeliverPack(pack.data(), pack.size());
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& c : clients)
          if (c->Received() < pack.size()) return false;
        return true;
      },
      2000));
  // No pack comes meanwhile, and the half-second without one is far off.
  const uint64_t leftUs = platform::MonotonicMicroseconds();
  clients[0]->Leave();
  EXPECT_TRUE(WaitFor([] { return HttpClientCount.Load() == kMaxHttpClients - 1; }, 50))
      << "still " << HttpClientCount.Load() << " clients";
  EXPECT_LT(platform::MonotonicMicroseconds() - leftUs, 400000u);
  Client next(kRequest);
  ASSERT_TRUE(WaitFor([&] { return next.Received() > 0; }, 2000));
  const std::string got = next.Finish();
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.substr(0, 40);
  for (auto& c : clients) c->Finish();
  EXPECT_EQ(HttpClientCount.Load(), 0);
}

// A channel change is no lost signal: a stream waits through a retune that
// takes longer than the half-second pause (a live source opening and filling
// its buffer), and ends half a second after the change when no pack follows.
TEST_F(StreamRouteTest, AStreamWaitsThroughAChannelChange) {
  Client c(kRequest);
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == 1 && DataFilterRegistered(); }, 2000));
  const auto first = TestPack(1);
  fakehost::DeliverPack(first.data(), first.size());
  ASSERT_TRUE(WaitFor([&] { return c.Received() > first.size(); }, 2000));
  fakehost::SetChannels({fakehost::Channel{"Card"}}, 0);  // the service tuned to
  HostEventCallback(0, kChannelChangeBegin, 0);
  EXPECT_FALSE(WaitFor([] { return HttpClientCount.Load() == 0; }, 1500))
      << "the stream ended during the change";
  HostEventCallback(0, kChannelChangeEnd, 0);
  const size_t before = c.Received();
  const auto second = TestPack(2);
  fakehost::DeliverPack(second.data(), second.size());
  ASSERT_TRUE(WaitFor([&] { return c.Received() >= before + second.size(); }, 2000))
      << "clients " << HttpClientCount.Load() << ", received " << c.Received() - before;
  const uint64_t lastPackUs = platform::MonotonicMicroseconds();
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == 0; }, 3000));
  EXPECT_GE(platform::MonotonicMicroseconds() - lastPackUs, 450000u);
  c.Finish();
}

// Packs larger than the connection's send buffer still reach a client that
// reads, whole and in order: the socket takes parts of packs.
TEST_F(StreamRouteTest, PacksLargerThanTheSendBuffer) {
  Client c(kRequest, true, 4096);
  ASSERT_TRUE(WaitFor([] { return HttpClientCount.Load() == 1 && DataFilterRegistered(); }, 2000));
  ASSERT_TRUE(WaitFor([&] { return c.Received() > 0; }, 2000));  // the header
  const size_t header = c.Received();
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::vector<uint8_t> pack = TestPack(i + 1, 60000);
    expected.append(reinterpret_cast<const char*>(pack.data()), pack.size());
    fakehost::DeliverPack(pack.data(), pack.size());
  }
  const size_t total = header + kStreamHeadPackSize + expected.size();
  ASSERT_TRUE(WaitFor([&] { return c.Received() == total; }, 5000))
      << c.Received() << " bytes received";
  const std::string got = c.Finish();
  EXPECT_TRUE(HostPacks(got.substr(got.find("\r\n\r\n") + 4)) == expected)
      << got.size() << " bytes received";
}

TEST_F(StreamRouteTest, HeaderByServiceAndContentLength) {
  struct Case {
    Service kind;
    const char* settings;
    const char* request;
    std::string tail;  // the header from its content type on
  } cases[] = {
      {Service::kAudioOnly, "", "GET /dvbcore.mpa HTTP/1.0\r\nSession: 9\r\n\r\n",
       "Content-Type: audio/mpeg\r\nPragma: client-id=9\r\n"},
      {Service::kVideoOnly, "HTTPContentLength=0\n",
       "GET /dvbcore.mpg HTTP/1.0\r\nSession: 9\r\n\r\n",
       "Content-Type: video/mpeg\r\nPragma: client-id=9\r\n"},
      {Service::kNone, "HTTPContentLength=2000000000\n",
       "GET /dvbcore.mpg HTTP/1.0\r\nSession: 9\r\n\r\n",
       "Content-Type: video/mpeg\r\nContent-Length: 2000000000\r\nPragma: client-id=9\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tail);
    ServiceKind.Store(tc.kind);
    // Read from the file at each start, not kept.
    folder_.Write("Settings.ini", std::string("[Nimbusrelayer]\n") + tc.settings);
    Client c(tc.request);
    const std::string got = c.Finish();  // no packs: ends after its wait
    EXPECT_NE(got.find("Connection: close\r\n" + tc.tail +
                       "Pragma: features=\"broadcast,playlist\"\r\n\r\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(HttpClientCount.Load(), 0);
  }
}

TEST_F(StreamRouteTest, ElevenThClientRefused) {
  HttpClientCount.Store(kMaxHttpClients);
  Client c(kRequest);
  EXPECT_EQ(c.Finish(),
            "HTTP/1.0 403 Forbidden\r\n\r\n<html><title>Error 403 Forbidden</title><H2>Error 403 - "
            "Access forbidden. Maximum quantity of users (10) is exceeded</H2></html>");
  EXPECT_EQ(HttpClientCount.Load(), kMaxHttpClients);
  EXPECT_EQ(ConsumerCount.Load(), 0);
  EXPECT_FALSE(DataFilterRegistered());
}

// A client that leaves, and a server stop, each end the stream while packs
// still flow; the counts come back either way.
TEST_F(StreamRouteTest, StreamEndsWhenTheClientLeavesOrTheServerStops) {
  for (bool serverStops : {false, true}) {
    SCOPED_TRACE(serverStops ? "server stops" : "client leaves");
    Settings.EnableHTTP.Store(1);
    Client c(kRequest);
    ASSERT_TRUE(
        WaitFor([] { return HttpClientCount.Load() == 1 && DataFilterRegistered(); }, 2000));
    uint64_t i = 0;
    for (; i < 5; ++i) {
      const auto pack = TestPack(i + 1);
      fakehost::DeliverPack(pack.data(), pack.size());
    }
    // Taken before the stop: the stream may end before the next line runs.
    const uint64_t stopUs = platform::MonotonicMicroseconds();
    if (serverStops)
      Settings.EnableHTTP.Store(0);
    else
      c.Leave();
    // Packs keep coming every 5 ms until the stream has ended.
    while (HttpClientCount.Load() != 0 && platform::MonotonicMicroseconds() - stopUs < 2000000) {
      const auto pack = TestPack(++i);
      fakehost::DeliverPack(pack.data(), pack.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c.Finish();
    EXPECT_LT(c.EndedUs() - stopUs, 300000u);
    EXPECT_EQ(HttpClientCount.Load(), 0);
    EXPECT_EQ(ConsumerCount.Load(), 0);
    EXPECT_FALSE(DataFilterRegistered());
  }
}

}  // namespace
}  // namespace nimbus
