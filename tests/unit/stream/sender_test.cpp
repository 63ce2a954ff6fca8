// The sender against real sockets on loopback: datagram collection, the end
// code at stop, RTP headers, markers, timestamps and destinations.
#include "stream/sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "platform/clock.h"
#include "stream/remux.h"
#include "stream/rtp.h"
#include "stream/rtp_session.h"
#include "stream/stream_state.h"

using namespace nimbus;

namespace {

int BoundUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Four consecutive free ports from an even base; tests run side by side.
uint16_t FreePortBlock() {
  static std::mt19937 random(static_cast<unsigned>(getpid() * 7919 + time(nullptr)));
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t base = static_cast<uint16_t>(20000 + 2 * (random() % 15000));
    int fds[4];
    int ok = 0;
    for (int i = 0; i < 4; ++i) ok += (fds[i] = BoundUdp(static_cast<uint16_t>(base + i))) >= 0;
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (ok == 4) return base;
  }
  return 0;
}

// Next datagram within the deadline, or empty.
std::vector<uint8_t> Receive(int fd, int timeoutMs = 1000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return {};
  std::vector<uint8_t> b(70000);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// The port fd is connected to, or 0 when it is not connected.
int PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  return ntohs(peer.sin_port);
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    BuildCrcTable();
    ServiceKind.Store(Service::kAudioVideo);
    local_ = FreePortBlock();
    ASSERT_NE(local_, 0);
    MainPortBase.Store(local_);
    VideoPortBase.Store(static_cast<uint16_t>(local_ + 2));
    const uint16_t dest = FreePortBlock();
    ASSERT_NE(dest, 0);
    for (int i = 0; i < 4; ++i) rx_[i] = BoundUdp(static_cast<uint16_t>(dest + i));
    port_ = dest;
    Settings.Set(TextKey::UDPAddress, "127.0.0.1");
    Settings.Set(TextKey::UDPPort, std::to_string(dest).c_str());
  }
  void TearDown() override {
    Settings.AlwaysBroadcast.Store(0);
    if (BroadcastActive.Load()) ToggleBroadcast();
    CloseSender();
    for (int fd : rx_)
      if (fd >= 0) close(fd);
    MainPortBase.Store(10000);
    VideoPortBase.Store(10002);
    Settings.Reset();
    fakehost::Reset();
  }
  static std::vector<uint8_t> Packet(uint8_t tag) {
    std::vector<uint8_t> p(188, tag);
    p[0] = 0x47;
    return p;
  }
  uint16_t local_ = 0, port_ = 0;
  int rx_[4] = {-1, -1, -1, -1};
  fakehost::SavedState saved_;
};

TEST_F(SenderTest, SetUpHoldsTheLocalPortsAndTheLimit) {
  SetUpSender();
  EXPECT_TRUE(MainRtpSession.IsCreated());
  EXPECT_TRUE(VideoRtpSession.IsCreated());
  EXPECT_EQ(DatagramLimit.Load(), 1400u);
  EXPECT_EQ(GroupSocket.Load(), MainRtpSession.SendingSocket());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(BoundUdp(static_cast<uint16_t>(local_ + i)), -1) << i;
}

// The broadcast's sockets never block the host's data thread, whatever the
// send's flags: a datagram without room is dropped.
TEST_F(SenderTest, BroadcastSocketsDoNotBlock) {
  SetUpSender();
  for (const RtpSession* session : {&MainRtpSession, &VideoRtpSession}) {
    for (int fd : {session->SendingSocket(), session->RtcpSocket()}) {
      ASSERT_GE(fd, 0);
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "socket " << fd;
    }
  }
}

TEST_F(SenderTest, SetUpWithoutTheMainSessionDropsEverything) {
  int holder = BoundUdp(local_);  // another program holds the port
  ASSERT_GE(holder, 0);
  SetUpSender();
  EXPECT_FALSE(MainRtpSession.IsCreated());
  EXPECT_EQ(DatagramLimit.Load(), 0u);
  EXPECT_EQ(GroupSocket.Load(), -1);
  close(holder);
}

TEST_F(SenderTest, TransportStreamOverUdpCollectsSevenPacketsAndEndsWithTheEndCode) {
  SetUpSender();
  ToggleBroadcast();
  ASSERT_EQ(BroadcastActive.Load(), 1u);
  EXPECT_EQ(ConsumerCount.Load(), 1);
  EXPECT_EQ(fakehost::Filters().size(), 1u);
  for (uint8_t i = 1; i <= 7; ++i) SendToGroup(Packet(i).data(), 188, 0, false, 0);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());  // the first leaves with the eighth
  SendToGroup(Packet(8).data(), 188, 0, false, 0);
  auto d = Receive(rx_[0]);
  ASSERT_EQ(d.size(), 1316u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(d[i * 188 + 1], i + 1);
  // A unit over the limit is dropped; the waiting packet stays.
  std::vector<uint8_t> big(1401, 0x47);
  SendToGroup(big.data(), big.size(), 0, true, 0);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());
  SendToGroup(Packet(9).data(), 188, 0, false, 0);
  ToggleBroadcast();
  EXPECT_EQ(BroadcastActive.Load(), 0u);
  EXPECT_EQ(ConsumerCount.Load(), 0);
  EXPECT_TRUE(fakehost::Filters().empty());
  d = Receive(rx_[0]);
  ASSERT_EQ(d.size(), 188u * 2 + 4);
  EXPECT_EQ(d[1], 8);
  EXPECT_EQ(d[189], 9);
  EXPECT_EQ(std::vector<uint8_t>(d.end() - 4, d.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));
}

TEST_F(SenderTest, AlwaysBroadcastRefusesTheStop) {
  SetUpSender();
  ToggleBroadcast();
  Settings.AlwaysBroadcast.Store(1);
  ToggleBroadcast();
  EXPECT_EQ(BroadcastActive.Load(), 1u);
  EXPECT_EQ(ConsumerCount.Load(), 1);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());
}

TEST_F(SenderTest, StopWithHttpClientsKeepsTheFilter) {
  SetUpSender();
  ConsumerCount.Store(2);  // two streams registered before
  DataFilterHandle.Store(77);
  ToggleBroadcast();
  EXPECT_EQ(ConsumerCount.Load(), 3);
  EXPECT_TRUE(fakehost::Filters().empty());  // no new start
  ToggleBroadcast();
  EXPECT_EQ(ConsumerCount.Load(), 2);
  for (const auto& c : fakehost::CallNames()) EXPECT_NE(c, "DVBDelFilter");
  ConsumerCount.Store(0);
  DataFilterHandle.Store(0);
}

// The source port of the next datagram on fd, or 0 when none arrives.
uint16_t SourcePort(int fd, std::vector<uint8_t>* datagram) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return 0;
  datagram->resize(70000);
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = recvfrom(fd, datagram->data(), datagram->size(), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
  datagram->resize(n > 0 ? static_cast<size_t>(n) : 0);
  return ntohs(from.sin_port);
}

TEST_F(SenderTest, UdpRestartSendsFromTheSamePortToTheNewDestination) {
  SetUpSender();
  ToggleBroadcast();
  SendToGroup(Packet(1).data(), 188, 0, true, 0);
  std::vector<uint8_t> d;
  EXPECT_EQ(SourcePort(rx_[0], &d), local_);
  EXPECT_EQ(d.size(), 188u);
  ToggleBroadcast();
  EXPECT_EQ(SourcePort(rx_[0], &d), local_);  // the end code
  EXPECT_EQ(d.size(), 4u);
  // Stopped: the socket names no peer and still holds its port.
  sockaddr_in name{};
  socklen_t nameLength = sizeof name;
  EXPECT_NE(getpeername(GroupSocket.Load(), reinterpret_cast<sockaddr*>(&name), &nameLength), 0);
  nameLength = sizeof name;
  ASSERT_EQ(getsockname(GroupSocket.Load(), reinterpret_cast<sockaddr*>(&name), &nameLength), 0);
  EXPECT_EQ(ntohs(name.sin_port), local_);
  EXPECT_EQ(name.sin_addr.s_addr, htonl(INADDR_ANY));

  Settings.Set(TextKey::UDPPort, std::to_string(port_ + 2).c_str());
  ToggleBroadcast();
  SendToGroup(Packet(2).data(), 188, 0, true, 0);
  EXPECT_EQ(SourcePort(rx_[2], &d), local_);
  ASSERT_EQ(d.size(), 188u);
  EXPECT_EQ(d[1], 2);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());
  ToggleBroadcast();
  Receive(rx_[2]);

  // Then RTP from the same socket, and RTCP beside it.
  Settings.mcProto.Store(1);
  Settings.Set(TextKey::UDPPort, std::to_string(port_).c_str());
  ToggleBroadcast();
  RtpPayloadType.Store(33);
  SendToGroup(Packet(3).data(), 188, 0, true, 0);
  EXPECT_EQ(SourcePort(rx_[0], &d), local_);
  EXPECT_EQ(d.size(), 200u);
}

TEST_F(SenderTest, UdpDatagramAfterAnUnreachablePortStillLeaves) {
  SetUpSender();
  ToggleBroadcast();
  close(rx_[0]);  // nobody listens: the port answers with an ICMP error
  rx_[0] = -1;
  SendToGroup(Packet(1).data(), 188, 0, true, 0);
  // Wait until that error is pending on the socket (poll leaves it there).
  pollfd p{GroupSocket.Load(), 0, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1) << "no ICMP error came back";
  ASSERT_NE(p.revents & POLLERR, 0);
  rx_[0] = BoundUdp(port_);
  ASSERT_GE(rx_[0], 0);
  SendToGroup(Packet(2).data(), 188, 0, true, 0);
  auto d = Receive(rx_[0]);
  ASSERT_EQ(d.size(), 188u);
  EXPECT_EQ(d[1], 2);
}

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

TEST_F(SenderTest, RtpHeadersMarkerTimestampAndEndCodeOnBothSessions) {
  Settings.mcProto.Store(1);
  SetUpSender();
  ToggleBroadcast();
  RtpPayloadType.Store(33);
  SendToGroup(Packet(1).data(), 188, 1000, true, 0);
  auto a = Receive(rx_[0]);
  ASSERT_EQ(a.size(), 12u + 188);
  EXPECT_EQ(a[0], 0x80);  // version 2, no padding, extension or CSRC
  EXPECT_EQ(a[1], 33);    // marker clear
  EXPECT_EQ(a[12], 0x47);
  // A channel change marks every packet until its end.
  HostEventCallback(0, kChannelChangeBegin, 0);
  SendToGroup(Packet(2).data(), 188, 1005, true, 0);
  auto b = Receive(rx_[0]);
  ASSERT_EQ(b.size(), 12u + 188);
  EXPECT_EQ(b[1], 0x80 | 33);
  EXPECT_EQ(Be16(b.data() + 2), static_cast<uint16_t>(Be16(a.data() + 2) + 1));
  EXPECT_EQ(Be32(b.data() + 4) - Be32(a.data() + 4), 5u);
  EXPECT_EQ(Be32(b.data() + 8), Be32(a.data() + 8));
  // Header and payload over the maximum packet size: refused.
  std::vector<uint8_t> big(1389, 0x47);
  SendToGroup(big.data(), big.size(), 0, true, 0);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());
  big.resize(1388);
  SendToGroup(big.data(), big.size(), 0, true, 0);
  EXPECT_EQ(Receive(rx_[0]).size(), 1400u);
  // Video session to the port two above.
  RtpPayloadType.Store(32);
  SendToGroup(Packet(3).data(), 100, 0, true, 1);
  auto v = Receive(rx_[2]);
  ASSERT_EQ(v.size(), 112u);
  EXPECT_EQ(v[1] & 0x7F, 32);
  EXPECT_NE(Be32(v.data() + 8), Be32(a.data() + 8));  // its own SSRC
  HostEventCallback(0, kChannelChangeEnd, 0);
  EXPECT_EQ(RtpMarker.Load(), 0u);

  ToggleBroadcast();
  auto endMain = Receive(rx_[0]);
  auto endVideo = Receive(rx_[2]);
  ASSERT_EQ(endMain.size(), 16u);
  ASSERT_EQ(endVideo.size(), 16u);
  EXPECT_EQ(Be32(endMain.data() + 12), 0x000001B9u);
  EXPECT_EQ(Be32(endVideo.data() + 12), 0x000001B9u);
}

TEST_F(SenderTest, RestartReadsTheDestinationAgain) {
  Settings.mcProto.Store(1);
  SetUpSender();
  ToggleBroadcast();
  ToggleBroadcast();
  Receive(rx_[0]);  // the end codes
  Receive(rx_[2]);
  // Move the destination two ports up: main now sends where video did.
  Settings.Set(TextKey::UDPPort, std::to_string(port_ + 2).c_str());
  ToggleBroadcast();
  RtpPayloadType.Store(33);
  SendToGroup(Packet(1).data(), 188, 0, true, 0);
  EXPECT_EQ(Receive(rx_[2]).size(), 200u);
  EXPECT_TRUE(Receive(rx_[0], 100).empty());
}

TEST_F(SenderTest, SendingReadsNothingFromTheReceiveSockets) {
  RtpSession session;
  ASSERT_TRUE(session.Create(local_, 0));
  ASSERT_TRUE(session.AddDestination(INADDR_LOOPBACK, port_));
  // A receiver report arrives on the RTCP port (port base + 1).
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in rtcp{};
  rtcp.sin_family = AF_INET;
  rtcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rtcp.sin_port = htons(static_cast<uint16_t>(local_ + 1));
  const uint8_t report[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};  // RR, no report blocks, SSRC
  ASSERT_EQ(sendto(peer, report, sizeof report, 0, reinterpret_cast<sockaddr*>(&rtcp), sizeof rtcp),
            8);
  close(peer);
  pollfd p{session.RtcpSocket(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  uint8_t block[RtpSession::kHeaderSize + 188] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.Send(block + RtpSession::kHeaderSize, 188, 33, false, RtpClock{}));
    EXPECT_EQ(Receive(rx_[0]).size(), 200u);
  }
  // Still waiting: no send read it.
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLIN, 0);
}

TEST_F(SenderTest, FirstSequenceNumberAndTimestampAreRandom) {
  RtpSession a, b;
  ASSERT_TRUE(a.Create(local_, 0));
  ASSERT_TRUE(b.Create(static_cast<uint16_t>(local_ + 2), 0));
  // Two sessions picking the same pair at random: 1 in 2^48.
  EXPECT_FALSE(a.NextSequenceNumber() == b.NextSequenceNumber() &&
               a.TimestampOffset() == b.TimestampOffset());
}

TEST_F(SenderTest, WithoutTheMainSessionNoSocketIsAimed) {
  int holder = BoundUdp(local_);  // the main session cannot bind
  ASSERT_GE(holder, 0);
  SetUpSender();
  ASSERT_FALSE(MainRtpSession.IsCreated());
  ASSERT_TRUE(VideoRtpSession.IsCreated());
  for (int proto = 0; proto <= 1; ++proto) {
    Settings.mcProto.Store(proto);
    ToggleBroadcast();
    // The UDP socket is the main session's, so there is none; the video
    // session's socket is never taken for it: over UDP it is not connected,
    // over RTP only to its own destination, two ports up.
    EXPECT_EQ(GroupSocket.Load(), -1) << proto;
    EXPECT_EQ(PeerPort(VideoRtpSession.SendingSocket()), proto == 1 ? port_ + 2 : 0) << proto;
    SendToGroup(Packet(1).data(), 188, 0, true, 0);
    SendToGroup(Packet(2).data(), 188, 0, true, 1);
    ToggleBroadcast();
    EXPECT_EQ(PeerPort(VideoRtpSession.SendingSocket()), 0) << proto;
    for (int fd : rx_) EXPECT_TRUE(Receive(fd, 50).empty()) << proto;
  }
  close(holder);
}

// Every datagram the kernel delivers, until none comes for a while.
std::vector<std::vector<uint8_t>> Drain(int fd) {
  std::vector<std::vector<uint8_t>> all;
  for (auto d = Receive(fd, 300); !d.empty(); d = Receive(fd, 300)) all.push_back(d);
  return all;
}

// A run of units: seven packets per datagram, a flush that leaves a short
// datagram between full ones, then the stop with its end code.
void SendRun() {
  for (uint8_t i = 1; i <= 30; ++i) {
    std::vector<uint8_t> p(188, i);
    p[0] = 0x47;
    SendToGroup(p.data(), p.size(), 10u * i, i == 17, 0);  // one datagram may span them
  }
}

TEST_F(SenderTest, BatchedSendsCarryTheSameDatagramsAsOneSendEach) {
  SetUpSender();
  if (!UdpSegmentation) GTEST_FAIL() << "this kernel refuses UDP segmentation offload";
  std::vector<std::vector<uint8_t>> got[2];
  uint64_t calls[2];
  for (int batched = 1; batched >= 0; --batched) {
    UdpSegmentation = batched == 1;
    ToggleBroadcast();
    const uint64_t before = DatagramSendCalls.Load();
    SendRun();
    ToggleBroadcast();
    calls[batched] = DatagramSendCalls.Load() - before;
    got[batched] = Drain(rx_[0]);
  }
  // 30 packets: 7, 7, 3 (flushed), 7, 6 + end code.
  ASSERT_EQ(got[0].size(), 5u);
  EXPECT_EQ(got[0][2].size(), 3u * 188);
  EXPECT_EQ(got[0][4].size(), 6u * 188 + 4);
  EXPECT_EQ(std::vector<uint8_t>(got[0][4].end() - 4, got[0][4].end()),
            (std::vector<uint8_t>{0, 0, 1, 0xB9}));
  EXPECT_EQ(got[1], got[0]);  // every datagram, its size and its bytes, in order
  EXPECT_EQ(calls[0], 5u);
  // Sizes 1316, 1316, 564 | 1316, 1132: two runs that the kernel may cut,
  // in one call.
  EXPECT_EQ(calls[1], 1u);
}

// Datagrams made in one burst for a stretch of clock leave spread as their
// clocks say, in order, no earlier; packets collected into one datagram
// start a new one when their clock is that far on.
TEST_F(SenderTest, DatagramsLeaveWhenTheirClockSays) {
  for (bool flushEach : {true, false}) {
    SCOPED_TRACE(flushEach ? "each packet flushed" : "packets collected");
    SetUpSender();
    ToggleBroadcast();
    constexpr int kCount = 6;
    constexpr uint64_t kApartMs = 40;
    const uint64_t made = platform::MonotonicMicroseconds();
    for (int i = 0; i < kCount; ++i)
      SendToGroup(Packet(static_cast<uint8_t>(i + 1)).data(), 188, 900000u + i * kApartMs * 90,
                  flushEach, 0);
    // Collected, the last one waits for more.
    const size_t leaving = flushEach ? kCount : kCount - 1;
    std::vector<uint64_t> arrived;
    const uint64_t deadline = made + 5000000;
    while (arrived.size() < leaving && platform::MonotonicMicroseconds() < deadline) {
      const auto d = Receive(rx_[0], 100);
      if (d.empty()) continue;
      arrived.push_back(platform::MonotonicMicroseconds());
      EXPECT_EQ(d[1], arrived.size()) << "out of order";
      // Flushed, a packet leaves alone; cut short for its clock, a datagram
      // keeps its seven packets, the rest null packets.
      ASSERT_EQ(d.size(), flushEach ? 188u : 7u * 188);
      for (size_t at = 188; at < d.size(); at += 188) {
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + at, d.begin() + at + 3),
                  (std::vector<uint8_t>{0x47, 0x1F, 0xFF}));
        EXPECT_EQ(d[at + 3] & 0xF0, 0x10);
      }
    }
    ToggleBroadcast();
    ASSERT_EQ(arrived.size(), leaving);
    EXPECT_LT(arrived[0] - made, 30000u);  // the first draws the line
    for (size_t i = 1; i < leaving; ++i) {
      const uint64_t gapUs = arrived[i] - arrived[i - 1];
      EXPECT_GT(gapUs, (kApartMs - 15) * 1000) << i;
      EXPECT_LT(gapUs, (kApartMs + 15) * 1000) << i;
    }
    Drain(rx_[0]);
  }
}

TEST_F(SenderTest, RtpPacketsGoInBatchesToo) {
  Settings.mcProto.Store(1);
  SetUpSender();
  ASSERT_TRUE(UdpSegmentation);
  ToggleBroadcast();
  RtpPayloadType.Store(33);
  const uint64_t before = DatagramSendCalls.Load();
  for (uint8_t i = 1; i <= 21; ++i) SendToGroup(Packet(i).data(), 188, 500u + i, false, 0);
  // Nothing sends the three datagrams but the batch's time running out.
  std::vector<std::vector<uint8_t>> got;
  const uint64_t deadline = platform::MonotonicMicroseconds() + 5000000;
  while (got.size() < 2 && platform::MonotonicMicroseconds() < deadline) {
    auto d = Receive(rx_[0], 100);
    if (!d.empty()) got.push_back(d);
  }
  ASSERT_EQ(got.size(), 2u);  // the third is still being collected
  EXPECT_EQ(DatagramSendCalls.Load() - before, 1u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 12u + 1316);
    EXPECT_EQ(rtp_sequence_number(got[i].data()),
              static_cast<uint16_t>(rtp_sequence_number(got[0].data()) + i));
    // The timestamp of the datagram's first packet.
    EXPECT_EQ(rtp_timestamp(got[i].data()) - MainRtpSession.TimestampOffset(), 501u + 7 * i);
    EXPECT_EQ(got[i][12 + 1], 1 + 7 * i);
  }
}

// A unit of `size` bytes whose bytes name it.
std::vector<uint8_t> Unit(uint8_t tag, size_t size) {
  std::vector<uint8_t> u(size);
  for (size_t k = 0; k < size; ++k) u[k] = static_cast<uint8_t>(tag * 7 + k);
  return u;
}

// What follows the fixed RTP header.
std::vector<uint8_t> RtpPayload(const std::vector<uint8_t>& packet) {
  return packet.size() < 12 ? std::vector<uint8_t>{}
                            : std::vector<uint8_t>(packet.begin() + 12, packet.end());
}

TEST_F(SenderTest, InterleavedSessionsEachKeepTheirBatchAndTheirOrder) {
  Settings.mcProto.Store(1);
  SetUpSender();
  ASSERT_TRUE(UdpSegmentation) << "this kernel refuses UDP segmentation offload";
  ToggleBroadcast();
  // Audio and video as elementary streams over RTP lay them out: each unit
  // flushed at once, the two sessions taking turns, video pieces of two
  // sizes.
  const size_t videoSizes[] = {1316, 740, 567, 1316, 189};
  std::vector<std::vector<uint8_t>> sent[2];
  const uint64_t before = DatagramSendCalls.Load();
  const uint64_t start = platform::MonotonicMicroseconds();
  for (uint8_t i = 0; i < 20; ++i) {
    sent[0].push_back(Unit(i, 520));
    sent[1].push_back(Unit(static_cast<uint8_t>(100 + i), videoSizes[i % 5]));
    for (uint32_t session = 0; session < 2; ++session)
      SendToGroup(sent[session].back().data(), sent[session].back().size(), 90u * i, true, session);
  }
  const uint64_t elapsed = platform::MonotonicMicroseconds() - start;
  ToggleBroadcast();
  const uint64_t calls = DatagramSendCalls.Load() - before;
  for (int session = 0; session < 2; ++session) {
    const auto got = Drain(rx_[2 * session]);
    ASSERT_EQ(got.size(), sent[session].size() + 1) << session;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(rtp_sequence_number(got[i].data()),
                static_cast<uint16_t>(rtp_sequence_number(got[0].data()) + i))
          << session << " " << i;
      if (i < sent[session].size())
        EXPECT_EQ(RtpPayload(got[i]), sent[session][i]) << session << " " << i;
      else  // the end code last
        EXPECT_EQ(RtpPayload(got[i]), (std::vector<uint8_t>{0, 0, 1, 0xB9})) << session;
    }
  }
  // One call per session at the stop, and one more per session for each
  // time a batch waited out its delay meanwhile; a turn of sessions closing
  // the batch would take a call per datagram.
  EXPECT_LE(calls, 2 * (1 + elapsed / kBatchDelayUs + 1));
}

TEST_F(SenderTest, EachSessionsBatchLeavesOnItsOwnWithinTheDelay) {
  Settings.mcProto.Store(1);
  SetUpSender();
  ToggleBroadcast();
  const auto audio = Unit(1, 300);
  const auto video = Unit(2, 900);
  SendToGroup(audio.data(), audio.size(), 0, true, 0);
  SendToGroup(video.data(), video.size(), 0, true, 1);
  // No further unit and no stop: only the batches' time sends them.
  EXPECT_EQ(RtpPayload(Receive(rx_[0], 5000)), audio);
  EXPECT_EQ(RtpPayload(Receive(rx_[2], 5000)), video);
}

TEST_F(SenderTest, UnitsCollectedForOneSessionLeaveThroughTheOneThatSends) {
  // The datagram is one buffer for both sessions: it leaves through the
  // session named by the call that sends it.
  Settings.mcProto.Store(1);
  SetUpSender();
  ToggleBroadcast();
  const auto first = Unit(1, 188);
  const auto second = Unit(2, 188);
  SendToGroup(first.data(), first.size(), 0, false, 0);
  SendToGroup(second.data(), second.size(), 0, true, 1);
  ToggleBroadcast();
  const auto video = Drain(rx_[2]);
  ASSERT_EQ(video.size(), 2u);  // the datagram, then the end code
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(RtpPayload(video[0]), both);
  const auto main = Drain(rx_[0]);
  ASSERT_EQ(main.size(), 1u);  // the end code alone
  EXPECT_EQ(main[0].size(), 16u);
}

// Reports that reach fd, parsed as compounds of (type, count, bytes).
struct RtcpPart {
  uint8_t type;
  uint8_t count;
  std::vector<uint8_t> bytes;
};
std::vector<RtcpPart> ParseCompound(const std::vector<uint8_t>& d) {
  std::vector<RtcpPart> parts;
  size_t at = 0;
  while (at + 4 <= d.size()) {
    const size_t n = rtcp_length_bytes(d.data() + at);
    if (at + n > d.size()) break;
    parts.push_back({rtcp_packet_type(d.data() + at), rtcp_count(d.data() + at),
                     std::vector<uint8_t>(d.begin() + at, d.begin() + at + n)});
    at += n;
  }
  EXPECT_EQ(at, d.size()) << "trailing bytes in the compound";
  return parts;
}
std::map<uint8_t, std::string> SdesItems(const std::vector<uint8_t>& sdes) {
  std::map<uint8_t, std::string> items;
  for (size_t at = 8; at + 2 <= sdes.size() && sdes[at] != kSdesEnd; at += 2 + sdes[at + 1])
    items[sdes[at]] = std::string(sdes.begin() + at + 2, sdes.begin() + at + 2 + sdes[at + 1]);
  return items;
}

TEST_F(SenderTest, RtcpSenderReportsWithCnameAndToolThenByeAtClose) {
  RtpSession session;
  ASSERT_TRUE(session.Create(local_, 0));
  session.SetLocalTool(kServerTag, sizeof kServerTag);
  ASSERT_TRUE(session.AddDestination(INADDR_LOOPBACK, port_));
  uint8_t block[RtpSession::kHeaderSize + 100] = {};
  RtpClock clock;
  // Packets every 20 ms until the first report, due 1 to 3 s after the start.
  std::vector<uint8_t> report;
  uint32_t sent = 0;
  const uint64_t deadline = platform::MonotonicMicroseconds() + 10000000;
  while (report.empty() && platform::MonotonicMicroseconds() < deadline) {
    clock.timestamp = clock.reference = 1800 * sent;
    ASSERT_TRUE(session.Send(block + RtpSession::kHeaderSize, 100, 33, false, clock));
    ++sent;
    report = Receive(rx_[1], 20);
  }
  ASSERT_FALSE(report.empty()) << "no report within 10 s";
  auto parts = ParseCompound(report);
  ASSERT_EQ(parts.size(), 2u);
  const auto& sr = parts[0].bytes;
  EXPECT_EQ(parts[0].type, kRtcpSenderReport);
  EXPECT_EQ(parts[0].count, 0);  // no reception reports
  ASSERT_EQ(sr.size(), kRtcpSenderReportSize);
  EXPECT_EQ(rtcp_ssrc(sr.data()), session.Ssrc());
  // The report goes out as a packet is made, before that packet is counted.
  EXPECT_EQ(rtcp_sr_packet_count(sr.data()), sent - 1);
  EXPECT_EQ(rtcp_sr_octet_count(sr.data()), (sent - 1) * 100);
  // Wall-clock time now, and the RTP time of that moment on the stream's clock.
  const uint64_t unixNow = static_cast<uint64_t>(time(nullptr));
  const uint64_t ntpSeconds = rtcp_sr_ntp_timestamp(sr.data()) >> 32;
  EXPECT_LE(std::llabs(static_cast<long long>(ntpSeconds - 2208988800u - unixNow)), 2);
  const uint32_t stamp = rtcp_sr_rtp_timestamp(sr.data()) - session.TimestampOffset();
  EXPECT_LE(1800 * (sent - 2), stamp);
  EXPECT_LT(stamp, 1800 * (sent - 2) + 90000);
  EXPECT_EQ(parts[1].type, kRtcpSourceDescription);
  EXPECT_EQ(parts[1].count, 1);
  auto items = SdesItems(parts[1].bytes);
  EXPECT_EQ(items[kSdesCname], RtpCanonicalName());
  EXPECT_EQ(items[kSdesTool], std::string(kServerTag, sizeof kServerTag));
  EXPECT_EQ(parts[1].bytes.size() % 4, 0u);
  // The next one is planned 2 to 6.2 s on (5 s, randomised and compensated).
  EXPECT_GT(session.MicrosecondsToNextReport(), 1900000);
  EXPECT_LT(session.MicrosecondsToNextReport(), 6300000);

  session.Destroy();
  auto bye = Receive(rx_[1]);
  parts = ParseCompound(bye);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, kRtcpSenderReport);
  EXPECT_EQ(rtcp_sr_packet_count(parts[0].bytes.data()), sent);
  EXPECT_EQ(parts[1].type, kRtcpSourceDescription);
  EXPECT_EQ(SdesItems(parts[1].bytes).count(kSdesTool), 0u);
  EXPECT_EQ(parts[2].type, kRtcpBye);
  EXPECT_EQ(parts[2].count, 1);
  EXPECT_EQ(rtcp_ssrc(parts[2].bytes.data()), session.Ssrc());
  EXPECT_FALSE(session.IsCreated());
}

TEST_F(SenderTest, SessionThatNeverSentLeavesWithoutBye) {
  RtpSession session;
  ASSERT_TRUE(session.Create(local_, 0));
  ASSERT_TRUE(session.AddDestination(INADDR_LOOPBACK, port_));
  session.Destroy();
  EXPECT_TRUE(Receive(rx_[1], 100).empty());
}

}  // namespace
