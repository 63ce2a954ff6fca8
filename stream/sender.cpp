// Multicast sender and broadcast control.
//
// Each socket and destination (the two RTP sessions, or the one UDP socket)
// has its own batch: its datagrams collected one after the other in one
// block, as runs of one size (the last of a run perhaps shorter). A batch
// goes to the kernel in one call, each run one segmented message: when it
// is full, at a stop, and at the latest kBatchDelayUs after its first
// datagram was made (a small thread looks every kBatchDelayUs while no
// datagram comes). Order within a socket is kept; two sockets' batches
// leave independently.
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
// Bytes of datagrams one batch holds.
constexpr size_t kBatchBytes = 2 * platform::kSegmentedBytesMax;

// Serialises whole starts and stops; taken before ConsumerLock.
std::mutex ToggleLock;

// The datagrams waiting, as runs at their offsets in block; the block is
// filled up to end and starts afresh when it has no room for one more. The
// datagram being collected for this batch lies at end, behind the RTP
// header's room when the broadcast runs RTP. Under SendLock.
struct Batch {
  uint8_t* block = nullptr;
  size_t capacity = 0;
  size_t end = 0;
  platform::DatagramRun runs[platform::kRunsMax];
  size_t runCount = 0;
  bool runClosed = false;  // the last run ended with a shorter datagram
  int fd = -1;
  sockaddr_in to{};
  bool connected = false;  // to plays no part
  uint64_t firstMadeUs = 0;
};
// One per RTP session; plain UDP uses the first alone.
Batch Batches[2];
// The batch whose block holds the datagram being collected.
size_t Collecting = 0;
// The clock of the datagram being collected, and of the last one of each
// session (for the end code).
RtpClock DatagramClock;
RtpClock LastClock[2];
// RTP or plain UDP, fixed at each start: the datagrams' layout depends on it.
bool BroadcastRtp = false;
// While the broadcast runs, each batch's socket (GroupSocket for plain UDP,
// the sessions' RTP sockets) is connected to its one destination, so that a
// send takes the cached route instead of a lookup per datagram; -1 where it
// is not.
int ConnectedSocket[2] = {-1, -1};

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

size_t Headroom() {
  return BroadcastRtp ? kDatagramHeadroom : 0;
}

// RTP sessions each have their batch; plain UDP has one socket.
size_t BatchOf(uint32_t selector) {
  return BroadcastRtp ? (selector & 1) : 0;
}

// The next datagram is collected behind batch k's waiting ones.
void CollectInto(size_t k) {
  Collecting = k;
  DatagramBuffer = Batches[k].block + Batches[k].end + Headroom();
}

void FlushBatch(Batch& b) {
  if (b.runCount == 0) return;
  const platform::SendResult sent = platform::SendDatagramRuns(
      b.fd, b.connected ? nullptr : &b.to, b.block, b.runs, b.runCount, &UdpSegmentation);
  DatagramSendCalls.Add(sent.calls);
  DatagramsSent.Add(sent.datagrams);
  b.runCount = 0;
  b.runClosed = false;
}

void FlushBatches() {
  for (Batch& b : Batches) FlushBatch(b);
}

bool SameDestination(const Batch& b, int fd, const sockaddr_in* to) {
  if (b.fd != fd || b.connected != (to == nullptr)) return false;
  return to == nullptr ||
         (b.to.sin_addr.s_addr == to->sin_addr.s_addr && b.to.sin_port == to->sin_port);
}

// The datagram of size bytes at block + end joins batch b: it lengthens the
// last run if it is no larger than that run's datagrams and the run is not
// closed, else it opens a run.
void Enqueue(Batch& b, int fd, const sockaddr_in* to, size_t size) {
  if (b.runCount > 0 && !SameDestination(b, fd, to)) FlushBatch(b);
  platform::DatagramRun* last = b.runCount > 0 ? &b.runs[b.runCount - 1] : nullptr;
  const bool joins = last != nullptr && !b.runClosed && size <= last->segment &&
                     last->total / last->segment < platform::kSegmentsMax &&
                     last->total + size <= platform::kSegmentedBytesMax;
  const uint64_t now = platform::MonotonicMicroseconds();
  if (joins) {
    last->total += size;
    b.runClosed = size < last->segment;
  } else {
    if (b.runCount == platform::kRunsMax) FlushBatch(b);
    if (b.runCount == 0) {
      b.fd = fd;
      b.connected = to == nullptr;
      if (to != nullptr) b.to = *to;
      b.firstMadeUs = now;
    }
    b.runs[b.runCount++] = platform::DatagramRun{b.end, size, size};
    b.runClosed = false;
  }
  b.end += size;
  if (now - b.firstMadeUs >= kBatchDelayUs) FlushBatch(b);
  // Room for the next datagram behind this one, or a fresh start.
  if (b.runCount == 0 || b.capacity - b.end < kDatagramHeadroom + DatagramCapacity) {
    FlushBatch(b);
    b.end = 0;
  }
}

// The datagram collected so far leaves, through session selector over RTP.
void SendWaiting(uint32_t selector) {
  const uint32_t length = DatagramLength.Load();
  if (length == 0 || DatagramBuffer == nullptr) return;
  const size_t k = BatchOf(selector);
  if (k != Collecting) {
    // Collected for the other session: it moves behind this one's batch.
    const uint8_t* from = DatagramBuffer;
    CollectInto(k);
    std::memcpy(DatagramBuffer, from, length);
  }
  Batch& b = Batches[k];
  if (BroadcastRtp) {
    RtpSession& session = Session(selector);
    LastClock[selector & 1] = DatagramClock;
    const size_t total = session.Prepare(DatagramBuffer, length, RtpPayloadType.Load(),
                                         RtpMarker.Load() != 0, DatagramClock);
    if (total == 0) return;  // refused: the datagram is collected over again
    if (session.DestinationCount() == 1) {
      const int fd = session.SendingSocket();
      Enqueue(b, fd, ConnectedSocket[k] == fd ? nullptr : &session.Destination(0), total);
    } else {
      FlushBatch(b);  // what waits for this socket goes first
      for (size_t i = 0; i < session.DestinationCount(); ++i) {
        const platform::SendResult sent = platform::SendDatagrams(
            session.SendingSocket(), &session.Destination(i), DatagramBuffer - kDatagramHeadroom,
            total, total, &UdpSegmentation);
        DatagramSendCalls.Add(sent.calls);
        DatagramsSent.Add(sent.datagrams);
      }
    }
  } else {
    const int fd = GroupSocket.Load();
    if (fd < 0) return;
    Enqueue(b, fd, ConnectedSocket[0] == fd ? nullptr : &GroupAddress, length);
  }
}

// Back to unconnected sockets on the same local ports, for the next start.
void DisconnectSockets() {
  for (int& fd : ConnectedSocket) {
    if (fd >= 0) platform::DisconnectDatagramSocket(fd);
    fd = -1;
  }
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
  if (DatagramLength.Load() == 0) {
    DatagramClock = clock;
    CollectInto(BatchOf(selector));
  }
  std::memcpy(DatagramBuffer + DatagramLength.Load(), bytes, count);
  DatagramLength.Store(static_cast<uint32_t>(DatagramLength.Load() + count));
  DatagramBytesCopied.Add(count);
  if (flush) {
    if (BroadcastActive.Load()) SendWaiting(selector);
    DatagramLength.Store(0);
  }
}

// Sends the batches that have waited their time while no datagram came to
// do it. It looks every kBatchDelayUs, so that a new batch need not wake it.
void RunFlusher() {
  std::unique_lock<std::mutex> lock(SendLock);
  while (FlusherRun) {
    uint64_t wait = kBatchDelayUs;
    const uint64_t now = platform::MonotonicMicroseconds();
    for (Batch& b : Batches) {
      if (b.runCount == 0) continue;
      const uint64_t due = b.firstMadeUs + kBatchDelayUs;
      if (now >= due)
        FlushBatch(b);
      else
        wait = std::min(wait, due - now);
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
void ConnectSocket(size_t k, int fd, const sockaddr_in& to) {
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) ConnectedSocket[k] = fd;
}

void ConnectSockets() {
  if (!BroadcastRtp) {
    ConnectSocket(0, GroupSocket.Load(), GroupAddress);
    return;
  }
  for (size_t k = 0; k < 2; ++k) {
    const RtpSession& session = Session(static_cast<uint32_t>(k));
    if (session.IsCreated() && session.DestinationCount() == 1)
      ConnectSocket(k, session.SendingSocket(), session.Destination(0));
  }
}

// Fresh, empty batches; units left from an earlier broadcast (the filter may
// have stayed registered for HTTP clients) do not open the new ones.
void ResetBatches() {
  FlushBatches();
  for (Batch& b : Batches) b.end = 0;
  DatagramLength.Store(0);
  if (Batches[0].block != nullptr) CollectInto(0);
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
    ConnectSockets();
    ResetBatches();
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
  FlushBatches();
  DisconnectSockets();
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

    if (Batches[0].block == nullptr) {
      DatagramCapacity = DatagramLimit.Load();
      for (Batch& b : Batches) {
        // A full batch, and room to collect the next datagram behind it.
        b.capacity = kBatchBytes + kDatagramHeadroom + kDatagramMax;
        b.block = new uint8_t[b.capacity]();
      }
    }
    ResetBatches();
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
  else if (PluginRunning())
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
    FlushBatches();
    ConnectedSocket[0] = ConnectedSocket[1] = -1;
    VideoRtpSession.Destroy();
    MainRtpSession.Destroy();
    GroupSocket.Store(-1);
    for (Batch& b : Batches) {
      delete[] b.block;
      b = Batch{};
    }
    Collecting = 0;
    DatagramBuffer = nullptr;
    DatagramCapacity = 0;
    DatagramLength.Store(0);
    delete[] TsPacketBuffer;
    TsPacketBuffer = nullptr;
  }
}

}  // namespace nimbus
