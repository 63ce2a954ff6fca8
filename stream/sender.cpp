// Multicast sender and broadcast control.
#include "stream/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "stream/ingest.h"
#include "stream/rtp_session.h"
#include "stream/settings_window.h"
#include "stream/stream_state.h"
#include "stream/ts.h"

namespace nimbus {

uint8_t* DatagramBuffer = nullptr;
size_t DatagramCapacity = 0;
Relaxed<uint32_t> DatagramLength{0};
uint8_t* TsPacketBuffer = nullptr;
sockaddr_in GroupAddress{};
Relaxed<uint16_t> MainPortBase{10000};
Relaxed<uint16_t> VideoPortBase{10002};
Relaxed<uint64_t> PacketBytesCopied{0};
Relaxed<uint64_t> PieceBytesCopied{0};
Relaxed<uint64_t> DatagramBytesCopied{0};
Relaxed<UnitTap> SendToGroupTap{nullptr};

namespace {

constexpr uint32_t kDatagramMax = 1400;
// The largest UDP message the socket layer takes.
constexpr uint32_t kUdpMessageMax = 65507;
constexpr uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB9};
constexpr double kTimestampUnit = 1.0 / 90000.0;
constexpr double kSessionBandwidth = 2.0e7;

// Serialises whole starts and stops; taken before ConsumerLock.
std::mutex ToggleLock;
uint8_t* DatagramBlock = nullptr;  // headroom + DatagramBuffer
// Plain UDP: GroupSocket is connected to GroupAddress while the broadcast
// runs, so that a send takes the cached route instead of a lookup per
// datagram. Under SendLock.
bool GroupConnected = false;

RtpSession& Session(uint32_t selector) {
  return (selector & 1) != 0 ? VideoRtpSession : MainRtpSession;
}

void ConfigureSession(RtpSession& session) {
  session.SetMaximumPacketSize(std::min(kDatagramMax, MaxMessageSize.Load()));
  session.SetTimestampUnit(kTimestampUnit);
  session.SetLocalTool(kServerTag, sizeof kServerTag);  // with its terminating zero
  session.EnableToolInReports(true);
  session.SetSessionBandwidth(kSessionBandwidth);
}

// Dotted IPv4 text in network order; anything else reads as 255.255.255.255.
uint32_t ParseAddress(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return INADDR_NONE;
  return a.s_addr;
}

void SendWaiting(uint32_t selector) {
  const uint32_t length = DatagramLength;
  if (length == 0 || DatagramBuffer == nullptr) return;
  if (Settings.mcProto == 1) {
    Session(selector).Send(DatagramBuffer, length, RtpPayloadType, RtpMarker != 0);
  } else {
    const int fd = GroupSocket;
    if (fd < 0) return;
    if (!GroupConnected) {
      sendto(fd, DatagramBuffer, length, MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&GroupAddress), sizeof GroupAddress);
      return;
    }
    // A connected socket reports an ICMP error of an earlier datagram (no
    // receiver on a unicast port) by failing the next send, which then
    // carries nothing: that datagram goes once more.
    if (send(fd, DatagramBuffer, length, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED)
      send(fd, DatagramBuffer, length, MSG_DONTWAIT);
  }
}

// Back to an unconnected socket on the same local port, for RTP or the next
// start.
void DisconnectGroup() {
  if (!GroupConnected) return;
  GroupConnected = false;
  const int fd = GroupSocket;
  if (fd < 0) return;
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(fd, &unspecified, sizeof unspecified);
}

// SendToGroup with SendLock held.
void SendLocked(const uint8_t* bytes, size_t count, uint64_t increment, bool flush,
                uint32_t selector) {
  RtpSession& session = Session(selector);
  if (BroadcastActive && session.IsCreated())
    session.IncrementTimestamp(static_cast<uint32_t>(increment));
  // The buffer keeps its size even if the limit is recomputed later.
  const size_t limit = std::min<size_t>(DatagramLimit, DatagramCapacity);
  if (DatagramLength + count > limit) {
    if (count > limit) return;
    if (BroadcastActive) SendWaiting(selector);
    DatagramLength = 0;
  }
  std::memcpy(DatagramBuffer + DatagramLength, bytes, count);
  DatagramLength = static_cast<uint32_t>(DatagramLength + count);
  DatagramBytesCopied.Add(count);
  if (flush) {
    if (BroadcastActive) SendWaiting(selector);
    DatagramLength = 0;
  }
}

void SetIpOption(int fd, int option, int value) {
  if (fd < 0) return;
  if (option == IP_MULTICAST_TTL) {
    unsigned char byte = static_cast<unsigned char>(value);
    setsockopt(fd, IPPROTO_IP, option, &byte, sizeof byte);
  } else {
    // IP_TTL takes an int on this platform.
    setsockopt(fd, IPPROTO_IP, option, &value, sizeof value);
  }
}

}  // namespace

void SetUpSender() {
  std::lock_guard<std::mutex> send(SendLock);
  MainRtpSession.Create(MainPortBase, 0);
  GroupSocket = MainRtpSession.SendingSocket();
  std::memset(&GroupAddress, 0, sizeof GroupAddress);
  GroupAddress.sin_family = AF_INET;
  // The socket layer here has no per-socket message limit to ask for; a UDP
  // socket takes messages up to the UDP maximum.
  MaxMessageSize = 0;
  int type = 0;
  socklen_t typeLength = sizeof type;
  const int fd = GroupSocket;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM)
    MaxMessageSize = kUdpMessageMax;
  DatagramLimit = std::min(kDatagramMax, MaxMessageSize.Load());
  if (MainRtpSession.IsCreated()) ConfigureSession(MainRtpSession);
  if (VideoRtpSession.Create(VideoPortBase, 0)) ConfigureSession(VideoRtpSession);

  if (DatagramBlock == nullptr) {
    DatagramCapacity = DatagramLimit;
    DatagramBlock = new uint8_t[kDatagramHeadroom + DatagramCapacity + 1]();
    DatagramBuffer = DatagramBlock + kDatagramHeadroom;
  }
  DatagramLength = 0;
  if (TsPacketBuffer == nullptr) TsPacketBuffer = new uint8_t[kTsPacketSize]();
}

void SendToGroup(const uint8_t* bytes, size_t count, uint64_t increment, bool flush,
                 uint32_t session) {
  if (UnitTap tap = SendToGroupTap) {
    tap(bytes, count, increment, flush, session);
    return;
  }
  std::lock_guard<std::mutex> send(SendLock);
  if (DatagramBuffer == nullptr) return;
  SendLocked(bytes, count, increment, flush, session);
}

void ToggleBroadcast() {
  std::lock_guard<std::mutex> toggle(ToggleLock);
  if (BroadcastActive) {
    if (Settings.AlwaysBroadcast) return;
    // The consumer step first and without SendLock: stopping the filter
    // waits for a running IngestPack, which may be waiting for SendLock.
    {
      std::lock_guard<std::mutex> consumers(ConsumerLock);
      if (ConsumerCount.Add(-1) == 0) StopDataFilter();
    }
    std::lock_guard<std::mutex> send(SendLock);
    if (DatagramBuffer != nullptr) {
      SendLocked(kEndCode, sizeof kEndCode, 10, true, 0);
      if (Settings.mcProto == 1) SendLocked(kEndCode, sizeof kEndCode, 10, true, 1);
    }
    DisconnectGroup();
    BroadcastActive = 0;
    return;
  }

  ValidateSettingsWindow();
  const uint8_t ttl = static_cast<uint8_t>(Settings.mcTTL);
  const uint32_t address = ParseAddress(Settings.Get(TextKey::UDPAddress).text);
  const int32_t port = Settings.UdpPortNumber();
  const uint32_t interfaceAddress = ParseAddress(Settings.Get(TextKey::BindAddress).text);
  {
    std::lock_guard<std::mutex> send(SendLock);
    if (Settings.mcProto == 1) {
      MainRtpSession.ClearDestinations();
      VideoRtpSession.ClearDestinations();
      MainRtpSession.AddDestination(ntohl(address), static_cast<uint16_t>(port));
      VideoRtpSession.AddDestination(ntohl(address), static_cast<uint16_t>(port + 2));
      MainRtpSession.SetMulticastTtl(ttl);
      VideoRtpSession.SetMulticastTtl(ttl);
    } else {
      SetIpOption(GroupSocket, IP_MULTICAST_TTL, ttl);
      GroupAddress.sin_family = AF_INET;
      GroupAddress.sin_addr.s_addr = address;
      GroupAddress.sin_port = htons(static_cast<uint16_t>(port));
    }
    in_addr local{};
    local.s_addr = interfaceAddress;
    for (RtpSession* session : {&VideoRtpSession, &MainRtpSession}) {
      if (!session->IsCreated()) continue;
      GroupSocket = session->SendingSocket();
      setsockopt(GroupSocket, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
      SetIpOption(GroupSocket, IP_TTL, ttl);
    }
    // After IP_MULTICAST_IF: connecting to a group fixes the interface. If the
    // connect fails (255.255.255.255 without SO_BROADCAST, say), datagrams go
    // by sendto as before.
    if (Settings.mcProto != 1 && GroupSocket >= 0)
      GroupConnected = connect(GroupSocket, reinterpret_cast<const sockaddr*>(&GroupAddress),
                               sizeof GroupAddress) == 0;
    // Units left from an earlier broadcast (the filter may have stayed
    // registered for HTTP clients) do not open the new one.
    DatagramLength = 0;
  }
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  BroadcastActive = 1;
  if (ConsumerCount.Add(1) == 1) StartDataFilter();
}

void CloseSender() {
  {
    // Under SendLock, so that no send is half way through a closing socket.
    std::lock_guard<std::mutex> send(SendLock);
    GroupConnected = false;
    VideoRtpSession.Destroy();
    MainRtpSession.Destroy();
    GroupSocket = -1;
    delete[] DatagramBlock;
    DatagramBlock = nullptr;
    DatagramBuffer = nullptr;
    DatagramCapacity = 0;
    DatagramLength = 0;
    delete[] TsPacketBuffer;
    TsPacketBuffer = nullptr;
  }
}

}  // namespace nimbus
