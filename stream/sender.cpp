// Multicast sender and broadcast control.
//
// Each socket and destination (the two RTP sessions, or the one UDP socket)
// has its own batch: its datagrams collected one after the other in one
// block, as runs of one size (the last of a run perhaps shorter). Each
// datagram is due at the time its clock says: the batch keeps a line from
// clock to time, drawn through a datagram as it was made, and each one
// leaves at its point on that line plus a delay that grows to the latest
// any came (at most kPaceDelayUs), so that datagrams made in one burst for
// a stretch of clock (the filler PCRs of a gap) leave spread over it; a
// packet whose clock is far from its datagram's starts the next one. A
// channel change starts the line and the delay afresh. A run holds
// datagrams due within kRunSpanUs of each other and leaves when its last
// one is due; the due runs go to the kernel in one call, each run one
// segmented message, and all of them at a stop or when the block is full
// (a small thread sends them when no datagram comes). Order within a socket
// is kept; two sockets' batches leave independently.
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
// Bytes of datagrams one batch holds: more than kPaceDelayUs of a 20 Mbit/s
// stream.
constexpr size_t kBatchBytes = 16 * platform::kSegmentedBytesMax;
// Runs one batch holds.
constexpr size_t kBatchRuns = 1024;
// The most a batch's datagrams are held behind the clock's line, which
// covers the longest stretch of clock one burst of datagrams spans (the gap
// between two packs). A datagram made more than this before or after its
// point (a step of the clock, a stall) draws the line anew through itself.
constexpr uint64_t kPaceDelayUs = 250000;
// The most clock one datagram spans, and the datagrams of one run: a packet
// leaves no more than their sum after its clock's time.
constexpr uint64_t kDatagramSpanUs = 2500;
constexpr uint64_t kRunSpanUs = 5000;

// Serialises whole starts and stops; taken before ConsumerLock.
std::mutex ToggleLock;

// The datagrams waiting, as runs at their offsets in block. The block is a
// circle: the runs waiting lie from the first one's offset on, and new
// datagrams go behind them, at the block's start again once its end has no
// room for one more. The datagram being collected for this batch lies at
// end, behind the RTP header's room when the broadcast runs RTP. Under
// SendLock.
struct Batch {
  uint8_t* block = nullptr;
  size_t capacity = 0;
  size_t end = 0;
  platform::DatagramRun runs[kBatchRuns];
  uint64_t firstDue[kBatchRuns];  // per run: when its first and last datagrams are due
  uint64_t lastDue[kBatchRuns];
  size_t runCount = 0;
  bool runClosed = false;  // the last run ended with a shorter datagram
  int fd = -1;
  sockaddr_in to{};
  bool connected = false;  // to plays no part
  // The clock's line: the time of clock value lineRef, the delay behind it,
  // and the latest due.
  bool lined = false;
  uint64_t lineUs = 0;
  uint32_t lineRef = 0;
  uint64_t delay = kBatchDelayUs;
  uint64_t latestDue = 0;
  uint8_t nullContinuity = 0;  // of the null packets that fill its datagrams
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

// Sends the first count runs, and keeps the rest in order.
void SendRuns(Batch& b, size_t count) {
  if (count == 0) return;
  const platform::SendResult sent = platform::SendDatagramRuns(
      b.fd, b.connected ? nullptr : &b.to, b.block, b.runs, count, &UdpSegmentation);
  DatagramSendCalls.Add(sent.calls);
  DatagramsSent.Add(sent.datagrams);
  const size_t left = b.runCount - count;
  std::memmove(b.runs, b.runs + count, left * sizeof b.runs[0]);
  std::memmove(b.firstDue, b.firstDue + count, left * sizeof b.firstDue[0]);
  std::memmove(b.lastDue, b.lastDue + count, left * sizeof b.lastDue[0]);
  b.runCount = left;
  if (left == 0) b.runClosed = false;
}

void FlushBatch(Batch& b) {
  SendRuns(b, b.runCount);
}

// The runs whose last datagram is due leave.
void SendDueRuns(Batch& b, uint64_t now) {
  size_t due = 0;
  while (due < b.runCount && b.lastDue[due] <= now) ++due;
  SendRuns(b, due);
}

void FlushBatches() {
  for (Batch& b : Batches) FlushBatch(b);
}

// When a datagram of this clock is due on batch b, made now: at its point
// on the line, plus the batch's delay, which grows to the latest a datagram
// has come after its point (the filler PCRs of a gap come late by the gap).
uint64_t DueTime(Batch& b, const RtpClock& clock, uint64_t now) {
  const uint64_t rate = clock.rate != 0 ? clock.rate : 90000;
  const int64_t ticks = static_cast<int32_t>(clock.reference - b.lineRef);
  int64_t at = static_cast<int64_t>(b.lineUs) + ticks * 1000000 / static_cast<int64_t>(rate);
  const int64_t late = static_cast<int64_t>(now) - at;
  const int64_t most = static_cast<int64_t>(kPaceDelayUs);
  if (!b.lined || late < -most || late > most) {
    b.lined = true;
    b.lineUs = now;
    b.lineRef = clock.reference;
    at = static_cast<int64_t>(now);
  } else if (late > static_cast<int64_t>(b.delay)) {
    b.delay = static_cast<uint64_t>(late);
  }
  b.latestDue = std::max(static_cast<uint64_t>(at) + b.delay, b.latestDue);
  return b.latestDue;
}

bool SameDestination(const Batch& b, int fd, const sockaddr_in* to) {
  if (b.fd != fd || b.connected != (to == nullptr)) return false;
  return to == nullptr ||
         (b.to.sin_addr.s_addr == to->sin_addr.s_addr && b.to.sin_port == to->sin_port);
}

// Room for the next datagram behind the last one: at the block's end, else
// at its start before the first run waiting; when neither has it, what
// waits leaves now.
void MakeRoom(Batch& b) {
  const size_t need = kDatagramHeadroom + DatagramCapacity;
  if (b.runCount == 0) {
    b.end = 0;
    return;
  }
  const size_t head = b.runs[0].offset;
  if (b.end >= head) {
    if (b.capacity - b.end >= need) return;
    if (head < need) FlushBatch(b);
    b.end = 0;
  } else if (head - b.end < need) {
    FlushBatch(b);
    b.end = 0;
  }
}

// The datagram of size bytes at block + end joins batch b, due at `due`: it
// lengthens the last run if it lies right behind it, is no larger than its
// datagrams, is due within kRunSpanUs of its first, and the run is not
// closed; else it opens a run.
void Enqueue(Batch& b, int fd, const sockaddr_in* to, size_t size, uint64_t due) {
  if (b.runCount > 0 && !SameDestination(b, fd, to)) FlushBatch(b);
  const size_t n = b.runCount;
  platform::DatagramRun* last = n > 0 ? &b.runs[n - 1] : nullptr;
  const bool joins =
      last != nullptr && !b.runClosed && last->offset + last->total == b.end &&
      size <= last->segment && last->total / last->segment < platform::kSegmentsMax &&
      last->total + size <= platform::kSegmentedBytesMax && due <= b.firstDue[n - 1] + kRunSpanUs;
  if (joins) {
    last->total += size;
    b.lastDue[n - 1] = due;
    b.runClosed = size < last->segment;
  } else {
    if (b.runCount == kBatchRuns) FlushBatch(b);
    if (b.runCount == 0) {
      b.fd = fd;
      b.connected = to == nullptr;
      if (to != nullptr) b.to = *to;
    }
    b.runs[b.runCount] = platform::DatagramRun{b.end, size, size};
    b.firstDue[b.runCount] = b.lastDue[b.runCount] = due;
    ++b.runCount;
    b.runClosed = false;
  }
  b.end += size;
  SendDueRuns(b, platform::MonotonicMicroseconds());
  MakeRoom(b);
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
  const uint64_t due = DueTime(b, DatagramClock, platform::MonotonicMicroseconds());
  if (BroadcastRtp) {
    RtpSession& session = Session(selector);
    LastClock[selector & 1] = DatagramClock;
    const size_t total = session.Prepare(DatagramBuffer, length, RtpPayloadType.Load(),
                                         RtpMarker.Load() != 0, DatagramClock);
    if (total == 0) return;  // refused: the datagram is collected over again
    if (session.DestinationCount() == 1) {
      const int fd = session.SendingSocket();
      Enqueue(b, fd, ConnectedSocket[k] == fd ? nullptr : &session.Destination(0), total, due);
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
    Enqueue(b, fd, ConnectedSocket[0] == fd ? nullptr : &GroupAddress, length, due);
  }
}

// Back to unconnected sockets on the same local ports, for the next start.
void DisconnectSockets() {
  for (int& fd : ConnectedSocket) {
    if (fd >= 0) platform::DisconnectDatagramSocket(fd);
    fd = -1;
  }
}

// Two clocks further apart than one datagram may span.
bool ClockApart(const RtpClock& a, const RtpClock& b) {
  const uint64_t rate = b.rate != 0 ? b.rate : 90000;
  const int64_t ticks = static_cast<int32_t>(a.reference - b.reference);
  return static_cast<uint64_t>(ticks < 0 ? -ticks : ticks) * 1000000 / rate > kDatagramSpanUs;
}

// A transport-stream datagram keeps its seven packets when it is cut short
// for its clock: null packets (PID 0x1FFF, which receivers drop) fill it.
void FillWithNullPackets(Batch& b, size_t limit) {
  uint8_t null[kTsPacketSize];
  std::memset(null, 0xFF, sizeof null);
  null[0] = 0x47;
  null[1] = 0x1F;
  null[2] = 0xFF;
  while (DatagramLength.Load() % kTsPacketSize == 0 &&
         DatagramLength.Load() + kTsPacketSize <= limit) {
    // Counted on, as on any PID, for receivers that check every one.
    null[3] = static_cast<uint8_t>(0x10 | (b.nullContinuity++ & 0x0F));  // payload only
    std::memcpy(DatagramBuffer + DatagramLength.Load(), null, sizeof null);
    DatagramLength.Store(static_cast<uint32_t>(DatagramLength.Load() + kTsPacketSize));
  }
}

// SendToGroup with SendLock held.
void SendLocked(const uint8_t* bytes, size_t count, const RtpClock& clock, bool flush,
                uint32_t selector) {
  // The buffer keeps its size even if the limit is recomputed later.
  const size_t limit = std::min<size_t>(DatagramLimit.Load(), DatagramCapacity);
  if (count > limit) return;
  // Bytes whose clock is far from the datagram's own start a datagram of
  // their own, so that each leaves when its clock says (the filler PCRs of
  // a gap, one after the other).
  const bool apart = DatagramLength.Load() > 0 && ClockApart(clock, DatagramClock);
  if (DatagramLength.Load() + count > limit || apart) {
    if (apart && Settings.mcStreamType.Load() == 1) FillWithNullPackets(Batches[Collecting], limit);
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

// Sends the runs that are due while no datagram comes to do it, waking at
// the next one's time (at least every kBatchDelayUs, so that a new batch
// need not wake it).
void RunFlusher() {
  std::unique_lock<std::mutex> lock(SendLock);
  while (FlusherRun) {
    uint64_t wait = kBatchDelayUs;
    const uint64_t now = platform::MonotonicMicroseconds();
    for (Batch& b : Batches) {
      SendDueRuns(b, now);
      if (b.runCount > 0) wait = std::min(wait, b.lastDue[0] - now);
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
// A new line and the least delay: what waits leaves now.
void RestartLines() {
  FlushBatches();
  for (Batch& b : Batches) {
    b.lined = false;
    b.delay = kBatchDelayUs;  // at least a batch's time, to gather a burst
    b.latestDue = 0;
  }
}

void ResetBatches() {
  RestartLines();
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
    // The end code ends the datagram being collected, on its clock.
    const auto endClock = [](uint32_t k) {
      return DatagramLength.Load() > 0 && Collecting == BatchOf(k) ? DatagramClock : LastClock[k];
    };
    SendLocked(kEndCode, sizeof kEndCode, endClock(0), true, 0);
    if (BroadcastRtp) SendLocked(kEndCode, sizeof kEndCode, endClock(1), true, 1);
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

void RestartPacing() {
  std::lock_guard<std::mutex> send(SendLock);
  RestartLines();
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
