// Multicast sender and broadcast control.
//
// Datagrams are collected one after the other in one block, the batch, and
// the batch goes out in one segmented send: when a datagram comes that
// cannot join it (another socket or destination, a larger size, or one after
// a shorter last one), when it is full, at a stop, and at the latest
// kBatchDelayUs after its first datagram was made (a small thread looks
// every kBatchDelayUs while no datagram comes).
#include "stream/sender.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/udp_send.h"
#include "stream/ingest.h"
#include "stream/rtp_session.h"
#include "stream/settings_window.h"
#include "stream/stream_state.h"
#include "stream/testing.h"
#include "stream/ts.h"

namespace nimbus {

uint8_t* DatagramBuffer = nullptr;
size_t DatagramCapacity = 0;
Relaxed<uint32_t> DatagramLength{0};
uint8_t* TsPacketBuffer = nullptr;
sockaddr_in GroupAddress{};
Relaxed<uint16_t> MainPortBase{10000};
Relaxed<uint16_t> VideoPortBase{10002};
Relaxed<uint64_t> PackBytesCopied{0};
Relaxed<uint64_t> PacketBytesCopied{0};
Relaxed<uint64_t> PieceBytesCopied{0};
Relaxed<uint64_t> DatagramBytesCopied{0};
Relaxed<uint64_t> DatagramSendCalls{0};
Relaxed<uint64_t> DatagramsSent{0};
bool UdpSegmentation = false;
constinit StreamTestHooks StreamHooks{};

namespace {

constexpr uint32_t kDatagramMax = 1400;
constexpr uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB9};
constexpr double kSessionBandwidth = 2.0e7;

// Serialises whole starts and stops; taken before ConsumerLock.
std::mutex ToggleLock;

// The datagrams waiting in Block[Begin, End), all Segment bytes long but
// perhaps the last (then Closed). The next datagram is collected after End,
// behind the RTP header's room when the broadcast runs RTP. Under SendLock.
struct Batch {
  uint8_t* block = nullptr;
  size_t capacity = 0;
  size_t begin = 0, end = 0;
  size_t count = 0;
  size_t segment = 0;
  bool closed = false;
  int fd = -1;
  sockaddr_in to{};
  bool connected = false;  // to plays no part
  uint64_t firstMadeUs = 0;
};
Batch Waiting;
// The clock of the datagram being collected, and of the last one of each
// session (for the end code).
RtpClock DatagramClock;
RtpClock LastClock[2];
// RTP or plain UDP, fixed at each start: the datagrams' layout depends on it.
bool BroadcastRtp = false;
// Plain UDP: GroupSocket is connected to GroupAddress while the broadcast
// runs, so that a send takes the cached route instead of a lookup per
// datagram.
bool GroupConnected = false;

// Wakes the flusher only to end it.
std::condition_variable FlusherWake;
bool FlusherRun = false;
platform::Thread Flusher;

RtpSession& Session(uint32_t selector) {
  return (selector & 1) != 0 ? VideoRtpSession : MainRtpSession;
}

void ConfigureSession(RtpSession& session) {
  session.SetMaximumPacketSize(std::min(kDatagramMax, MaxMessageSize.Load()));
  session.SetLocalTool(kServerTag, sizeof kServerTag);  // with its terminating zero
  session.SetSessionBandwidth(kSessionBandwidth);
}

// Dotted IPv4 text in network order; anything else reads as 255.255.255.255.
uint32_t ParseAddress(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return INADDR_NONE;
  return a.s_addr;
}

size_t Headroom() { return BroadcastRtp ? kDatagramHeadroom : 0; }

void PlaceNextDatagram() { DatagramBuffer = Waiting.block + Waiting.end + Headroom(); }

void FlushBatch() {
  Batch& b = Waiting;
  if (b.count == 0) return;
  const size_t left = platform::SendDatagrams(b.fd, b.connected ? nullptr : &b.to,
                                              b.block + b.begin, b.end - b.begin, b.segment,
                                              &UdpSegmentation);
  DatagramSendCalls.Add(UdpSegmentation ? 1 : b.count);
  DatagramsSent.Add(left);
  b.begin = b.end;
  b.count = 0;
  b.segment = 0;
  b.closed = false;
}

bool SameDestination(const Batch& b, int fd, const sockaddr_in* to) {
  if (b.fd != fd || b.connected != (to == nullptr)) return false;
  return to == nullptr ||
         (b.to.sin_addr.s_addr == to->sin_addr.s_addr && b.to.sin_port == to->sin_port);
}

// The datagram of size bytes at Block + End joins the batch.
void Enqueue(int fd, const sockaddr_in* to, size_t size) {
  Batch& b = Waiting;
  if (b.count > 0 && (!SameDestination(b, fd, to) || b.closed || size > b.segment ||
                      b.count == platform::kSegmentsMax ||
                      b.end - b.begin + size > platform::kSegmentedBytesMax))
    FlushBatch();
  const uint64_t now = platform::MonotonicMicroseconds();
  if (b.count == 0) {
    b.begin = b.end;
    b.fd = fd;
    b.connected = to == nullptr;
    if (to != nullptr) b.to = *to;
    b.segment = size;
    b.firstMadeUs = now;
  }
  b.end += size;
  ++b.count;
  if (size < b.segment) b.closed = true;
  if (now - b.firstMadeUs >= kBatchDelayUs) FlushBatch();
  // Room for the next datagram behind this one, or a fresh start.
  if (b.count == 0 || b.capacity - b.end < kDatagramHeadroom + DatagramCapacity) {
    FlushBatch();
    b.begin = b.end = 0;
  }
}

// The datagram collected so far leaves, through session selector over RTP.
void SendWaiting(uint32_t selector) {
  const uint32_t length = DatagramLength.Load();
  if (length == 0 || DatagramBuffer == nullptr) return;
  if (BroadcastRtp) {
    RtpSession& session = Session(selector);
    LastClock[selector & 1] = DatagramClock;
    const size_t total = session.Prepare(DatagramBuffer, length, RtpPayloadType.Load(),
                                         RtpMarker.Load() != 0, DatagramClock);
    if (total == 0) return;  // refused: the datagram is collected over again
    if (session.DestinationCount() == 1) {
      Enqueue(session.SendingSocket(), &session.Destination(0), total);
    } else {
      for (size_t i = 0; i < session.DestinationCount(); ++i)
        platform::SendDatagrams(session.SendingSocket(), &session.Destination(i),
                                DatagramBuffer - kDatagramHeadroom, total, total,
                                &UdpSegmentation);
    }
  } else {
    const int fd = GroupSocket.Load();
    if (fd < 0) return;
    Enqueue(fd, GroupConnected ? nullptr : &GroupAddress, length);
  }
  PlaceNextDatagram();
}

// Back to an unconnected socket on the same local port, for RTP or the next
// start.
void DisconnectGroup() {
  if (!GroupConnected) return;
  GroupConnected = false;
  const int fd = GroupSocket.Load();
  if (fd < 0) return;
  platform::DisconnectDatagramSocket(fd);
}

// SendToGroup with SendLock held.
void SendLocked(const uint8_t* bytes, size_t count, const RtpClock& clock, bool flush,
                uint32_t selector) {
  // The buffer keeps its size even if the limit is recomputed later.
  const size_t limit = std::min<size_t>(DatagramLimit.Load(), DatagramCapacity);
  if (DatagramLength.Load() + count > limit) {
    if (count > limit) return;
    if (BroadcastActive.Load()) SendWaiting(selector);
    DatagramLength.Store(0);
  }
  if (DatagramLength.Load() == 0) DatagramClock = clock;
  std::memcpy(DatagramBuffer + DatagramLength.Load(), bytes, count);
  DatagramLength.Store(static_cast<uint32_t>(DatagramLength.Load() + count));
  DatagramBytesCopied.Add(count);
  if (flush) {
    if (BroadcastActive.Load()) SendWaiting(selector);
    DatagramLength.Store(0);
  }
}

// Sends a batch that has waited its time while no datagram came to do it.
// It looks every kBatchDelayUs, so that a new batch need not wake it.
void RunFlusher() {
  std::unique_lock<std::mutex> lock(SendLock);
  while (FlusherRun) {
    uint64_t wait = kBatchDelayUs;
    if (Waiting.count > 0) {
      const uint64_t due = Waiting.firstMadeUs + kBatchDelayUs;
      const uint64_t now = platform::MonotonicMicroseconds();
      if (now >= due) {
        FlushBatch();
        continue;
      }
      wait = due - now;
    }
    FlusherWake.wait_for(lock, std::chrono::microseconds(wait));
  }
}

void SetIpOption(int fd, int option, int value) {
  if (fd < 0) return;
  if (option == IP_MULTICAST_TTL) {
    unsigned char byte = static_cast<unsigned char>(value);
    platform::SetSocketOption(fd, IPPROTO_IP, option, &byte, sizeof byte);
  } else {
    // IP_TTL takes an int on this platform.
    platform::SetSocketOption(fd, IPPROTO_IP, option, &value, sizeof value);
  }
}

// What a start reads from the settings.
struct Destination {
  uint8_t ttl;
  uint32_t address;  // network order
  uint16_t port;
  in_addr interfaceAddress;
};

Destination ReadDestination() {
  Destination d{};
  d.ttl = static_cast<uint8_t>(Settings.mcTTL.Load());
  d.address = ParseAddress(Settings.Get(TextKey::UDPAddress).text);
  d.port = static_cast<uint16_t>(Settings.UdpPortNumber());
  d.interfaceAddress.s_addr = ParseAddress(Settings.Get(TextKey::BindAddress).text);
  return d;
}

// RTP: main to the port, video to the port + 2, RTCP beside each.
void AimRtpSessions(const Destination& d) {
  MainRtpSession.ClearDestinations();
  VideoRtpSession.ClearDestinations();
  MainRtpSession.AddDestination(ntohl(d.address), d.port);
  VideoRtpSession.AddDestination(ntohl(d.address), static_cast<uint16_t>(d.port + 2));
  MainRtpSession.SetMulticastTtl(d.ttl);
  VideoRtpSession.SetMulticastTtl(d.ttl);
}

void AimGroupSocket(const Destination& d) {
  SetIpOption(GroupSocket.Load(), IP_MULTICAST_TTL, d.ttl);
  GroupAddress.sin_family = AF_INET;
  GroupAddress.sin_addr.s_addr = d.address;
  GroupAddress.sin_port = htons(d.port);
}

// Both sockets of a session leave by the chosen interface with the TTL,
// for multicast and unicast alike.
void SetSendingInterface(const RtpSession& session, const Destination& d) {
  if (!session.IsCreated()) return;
  for (int fd : {session.SendingSocket(), session.RtcpSocket()}) {
    platform::SetSocketOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &d.interfaceAddress,
                              sizeof d.interfaceAddress);
    SetIpOption(fd, IP_TTL, d.ttl);
  }
}

// After IP_MULTICAST_IF: connecting to a group fixes the interface. If the
// connect fails (255.255.255.255 without SO_BROADCAST, say), datagrams go by
// sendto as before.
void ConnectGroupSocket() {
  const int fd = GroupSocket.Load();
  if (fd < 0) return;
  GroupConnected = connect(fd, reinterpret_cast<const sockaddr*>(&GroupAddress),
                           sizeof GroupAddress) == 0;
}

// A fresh, empty batch; units left from an earlier broadcast (the filter may
// have stayed registered for HTTP clients) do not open the new one.
void ResetBatch() {
  FlushBatch();
  Waiting.begin = Waiting.end = 0;
  DatagramLength.Store(0);
  if (Waiting.block != nullptr) PlaceNextDatagram();
}

void StartBroadcast() {
  ValidateSettingsWindow();
  const Destination d = ReadDestination();
  {
    std::lock_guard<std::mutex> send(SendLock);
    BroadcastRtp = Settings.mcProto.Load() == 1;
    if (BroadcastRtp)
      AimRtpSessions(d);
    else
      AimGroupSocket(d);
    SetSendingInterface(VideoRtpSession, d);
    SetSendingInterface(MainRtpSession, d);
    if (!BroadcastRtp) ConnectGroupSocket();
    ResetBatch();
  }
  std::lock_guard<std::mutex> consumers(ConsumerLock);
  BroadcastActive.Store(1);
  if (ConsumerCount.Add(1) == 1) StartDataFilter();
}

void StopBroadcast() {
  if (Settings.AlwaysBroadcast.Load()) return;
  // The consumer step first and without SendLock: stopping the filter waits
  // for a running IngestPack, which may be waiting for SendLock.
  {
    std::lock_guard<std::mutex> consumers(ConsumerLock);
    if (ConsumerCount.Add(-1) == 0) StopDataFilter();
  }
  std::lock_guard<std::mutex> send(SendLock);
  if (DatagramBuffer != nullptr) {
    SendLocked(kEndCode, sizeof kEndCode, LastClock[0], true, 0);
    if (BroadcastRtp) SendLocked(kEndCode, sizeof kEndCode, LastClock[1], true, 1);
  }
  // The end code goes out last, before the socket forgets its peer.
  FlushBatch();
  DisconnectGroup();
  BroadcastActive.Store(0);
}

}  // namespace

void SetUpSender() {
  {
    std::lock_guard<std::mutex> send(SendLock);
    MainRtpSession.Create(MainPortBase.Load(), 0);
    // The one socket of plain UDP: the main session's.
    GroupSocket.Store(MainRtpSession.SendingSocket());
    std::memset(&GroupAddress, 0, sizeof GroupAddress);
    GroupAddress.sin_family = AF_INET;
    // SO_MAX_MSG_SIZE on Windows; the UDP maximum elsewhere.
    const int fd = GroupSocket.Load();
    MaxMessageSize.Store(fd >= 0 ? platform::MaxDatagramSize(fd) : 0);
    DatagramLimit.Store(std::min(kDatagramMax, MaxMessageSize.Load()));
    UdpSegmentation = platform::UdpSegmentationAvailable(fd);
    if (MainRtpSession.IsCreated()) ConfigureSession(MainRtpSession);
    if (VideoRtpSession.Create(VideoPortBase.Load(), 0)) ConfigureSession(VideoRtpSession);

    if (Waiting.block == nullptr) {
      DatagramCapacity = DatagramLimit.Load();
      // A full batch, and room to collect the next datagram behind it.
      Waiting.capacity = 2 * (platform::kSegmentedBytesMax + kDatagramHeadroom + kDatagramMax);
      Waiting.block = new uint8_t[Waiting.capacity]();
    }
    ResetBatch();
    if (TsPacketBuffer == nullptr) TsPacketBuffer = new uint8_t[kTsPacketSize]();
    if (!FlusherRun) {
      FlusherRun = true;
      if (!platform::StartThread(Flusher, "nrl-udp-batch", RunFlusher)) FlusherRun = false;
    }
  }
}

void SendToGroup(const uint8_t* bytes, size_t count, const RtpClock& clock, bool flush,
                 uint32_t session) {
  if (UnitTap tap = StreamHooks.SendToGroup) {
    tap(bytes, count, clock, flush, session);
    return;
  }
  std::lock_guard<std::mutex> send(SendLock);
  if (DatagramBuffer == nullptr) return;
  SendLocked(bytes, count, clock, flush, session);
}

void SendToGroup(const uint8_t* bytes, size_t count, uint64_t timestamp, bool flush,
                 uint32_t session) {
  RtpClock clock;
  clock.timestamp = clock.reference = static_cast<uint32_t>(timestamp);
  SendToGroup(bytes, count, clock, flush, session);
}

void ToggleBroadcast() {
  std::lock_guard<std::mutex> toggle(ToggleLock);
  if (BroadcastActive.Load())
    StopBroadcast();
  else
    StartBroadcast();
}

void CloseSender() {
  {
    std::lock_guard<std::mutex> send(SendLock);
    FlusherRun = false;
    FlusherWake.notify_all();
  }
  platform::Join(Flusher);
  {
    // Under SendLock, so that no send is half way through a closing socket.
    std::lock_guard<std::mutex> send(SendLock);
    FlushBatch();
    GroupConnected = false;
    VideoRtpSession.Destroy();
    MainRtpSession.Destroy();
    GroupSocket.Store(-1);
    delete[] Waiting.block;
    Waiting = Batch{};
    DatagramBuffer = nullptr;
    DatagramCapacity = 0;
    DatagramLength.Store(0);
    delete[] TsPacketBuffer;
    TsPacketBuffer = nullptr;
  }
}

}  // namespace nimbus
