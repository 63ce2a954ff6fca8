// Our own send-only RTP session.
#include "stream/rtp_session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/socket.h"
#include "stream/rtp.h"

namespace nimbus {

// Holds the two sessions and the code that numbers and stamps their packets and reports on them.
// Create binds an RTP and an RTCP socket and draws fresh random state; only then does
// AddDestination take an address. Prepare writes a header in front of the payload and remembers
// the packet's clock; Send also passes the packet to the RTP socket. Reports have no timer:
// Prepare checks the due time, so they go out only while packets flow. SendReport builds one from
// the remembered clock and plans the next, and Destroy sends the last before closing the sockets.
RtpSession MainRtpSession;
RtpSession VideoRtpSession;

namespace {

// RTCP gets 5 % of the session bandwidth (RFC 3550 6.2); the smallest
// interval between reports is 5 s, half that before the first one.
constexpr double kRtcpShare = 0.05;
constexpr double kMinimumInterval = 5.0;
// e - 3/2: the randomised interval's compensation (RFC 3550 6.3.1).
constexpr double kCompensation = 2.71828 - 1.5;
// An RTCP packet's IP and UDP headers count into its average size.
constexpr size_t kIpUdpHeaders = 28;
// The largest SDES is 8 bytes plus an 81-byte CNAME item and a 257-byte TOOL item: 346, padded to
// 348. The sender report fits beside it.
constexpr size_t kReportMax = 512;
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint64_t kNtpEpochOffset = 2208988800u;

uint32_t RandomWord() {
  static std::random_device source;
  return static_cast<uint32_t>(source());
}

char CanonicalName[96] = {};

uint64_t NtpNow() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const uint64_t us = static_cast<uint64_t>(duration_cast<microseconds>(since).count());
  const uint64_t seconds = us / 1000000 + kNtpEpochOffset;
  // The microseconds scale to units of 2^-32 s: 500000 gives 0x80000000. The shifted value stays
  // below 2^52, so it cannot overflow.
  const uint64_t fraction = ((us % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

int BoundSocket(uint32_t localAddress, uint16_t port) {
  const int fd = platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // Never blocks the host's data thread: a datagram the kernel has no room
  // for is dropped, on every system.
  if (!platform::SetNonBlocking(fd, true)) {
    platform::CloseSocket(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(localAddress);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

// An SDES item: type, length, text.
uint8_t* PutItem(uint8_t* p, uint8_t type, const char* text, size_t length) {
  // The length field is one byte; without the cut, 256 would be written as 0 with 256 bytes of
  // text behind it.
  if (length > 255) length = 255;
  p[0] = type;
  p[1] = static_cast<uint8_t>(length);
  std::memcpy(p + 2, text, length);
  return p + 2 + length;
}

}  // namespace

const char* RtpCanonicalName() {
  // Made on first use and then kept, so both sessions give the same name. It has at most 7 + 8 + 1
  // + 63 = 79 characters.
  if (CanonicalName[0] == 0) {
    char host[64] = "localhost";
    gethostname(host, sizeof host - 1);
    host[sizeof host - 1] = 0;
    std::snprintf(CanonicalName, sizeof CanonicalName, "nimbus-%08x@%s", RandomWord(), host);
  }
  return CanonicalName;
}

RtpSession::~RtpSession() {
  Destroy();
}

bool RtpSession::Create(uint16_t portBase, uint32_t localAddress) {
  if (IsCreated()) return true;
  const int rtp = BoundSocket(localAddress, portBase);
  if (rtp < 0) return false;
  const int rtcp = BoundSocket(localAddress, static_cast<uint16_t>(portBase + 1));
  // Both sockets or neither: the members are set only after both binds, so a failure leaves
  // IsCreated false.
  if (rtcp < 0) {
    platform::CloseSocket(rtp);
    return false;
  }
  RtpCanonicalName();
  rtpSocket_ = rtp;
  rtcpSocket_ = rtcp;
  ssrc_ = RandomWord();
  sequence_ = static_cast<uint16_t>(RandomWord());
  timestampOffset_ = RandomWord();
  // The xorshift in PlanNextReport would stay at zero forever from a zero state, so one bit is
  // forced on.
  random_ = RandomWord() | 1;
  packets_ = 0;
  octets_ = 0;
  sent_ = false;
  destinations_ = 0;
  averageReportSize_ = 0;
  // Zero means no report is planned yet; the first Prepare plans it.
  nextReportUs_ = 0;
  return true;
}

void RtpSession::SetMaximumPacketSize(uint32_t bytes) {
  if (bytes >= 300 && bytes <= 65535) maxPacketSize_ = bytes;
}

void RtpSession::SetLocalTool(const char* tool, size_t length) {
  toolLength_ = length < sizeof tool_ ? length : sizeof tool_;
  std::memcpy(tool_, tool, toolLength_);
}

void RtpSession::SetSessionBandwidth(double bytesPerSecond) {
  // PlanNextReport divides by this value, so zero and negative values are ignored.
  if (bytesPerSecond > 0) bandwidth_ = bytesPerSecond;
}

void RtpSession::ClearDestinations() {
  destinations_ = 0;
}

bool RtpSession::AddDestination(uint32_t address, uint16_t rtpPort) {
  if (!IsCreated() || destinations_ == kDestinationsMax) return false;
  sockaddr_in& a = rtp_[destinations_];
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(rtpPort);
  rtcp_[destinations_] = a;
  rtcp_[destinations_].sin_port = htons(static_cast<uint16_t>(rtpPort + 1));
  ++destinations_;
  return true;
}

void RtpSession::SetMulticastTtl(uint8_t ttl) {
  for (int fd : {rtpSocket_, rtcpSocket_}) {
    if (fd < 0) continue;
    const unsigned char value = ttl;
    platform::SetSocketOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
  }
}

size_t RtpSession::Prepare(uint8_t* payload, size_t length, uint8_t payloadType, bool marker,
                           const RtpClock& clock) {
  // Refusals come before any state changes, so a refused packet uses no sequence number and is not
  // counted.
  if (!IsCreated() || destinations_ == 0) return 0;
  const size_t total = kHeaderSize + length;
  if (total > maxPacketSize_) return 0;
  const uint64_t now = platform::MonotonicMicroseconds();
  // Stored before a report may go out, so that the report extrapolates from this packet's clock.
  // Its counts still exclude this packet, which is added further down.
  lastReference_ = clock.reference;
  lastRate_ = clock.rate;
  lastSendUs_ = now;
  sent_ = true;
  if (nextReportUs_ == 0) PlanNextReport(true);
  if (now >= nextReportUs_) SendReport(false);

  uint8_t* h = payload - kHeaderSize;
  rtp_set_version(h);
  rtp_set_marker_and_payload_type(h, marker, payloadType);
  rtp_set_sequence_number(h, sequence_++);
  rtp_set_timestamp(h, timestampOffset_ + clock.timestamp);
  rtp_set_ssrc(h, ssrc_);
  ++packets_;
  // Payload bytes only, without the header; the count wraps at 32 bits.
  octets_ += static_cast<uint32_t>(length);
  return total;
}

bool RtpSession::Send(uint8_t* payload, size_t length, uint8_t payloadType, bool marker,
                      const RtpClock& clock) {
  const size_t total = Prepare(payload, length, payloadType, marker, clock);
  if (total == 0) return false;
  for (size_t i = 0; i < destinations_; ++i)
    platform::SocketSendTo(rtpSocket_, payload - kHeaderSize, total, platform::kSendNoWait,
                           reinterpret_cast<const sockaddr*>(&rtp_[i]), sizeof rtp_[i]);
  return true;
}

int64_t RtpSession::MicrosecondsToNextReport() const {
  // Negative once the report is overdue, hence the signed conversion before the subtraction.
  return static_cast<int64_t>(nextReportUs_) -
         static_cast<int64_t>(platform::MonotonicMicroseconds());
}

// The deterministic interval of RFC 3550 6.3.1 for one member that sends,
// randomised by a factor of 0.5 to 1.5 and compensated.
void RtpSession::PlanNextReport(bool initial) {
  // No report has been sent yet, so one is built just for its length, to start the average.
  if (averageReportSize_ == 0) {
    uint8_t probe[kReportMax];
    averageReportSize_ = static_cast<double>(BuildReport(probe, false) + kIpUdpHeaders);
  }
  const double minimum = initial ? kMinimumInterval / 2 : kMinimumInterval;
  // At the default bandwidth the share is 1,000,000 bytes/s, so a 150-byte report gives 0.00015 s
  // and the minimum decides.
  double seconds = averageReportSize_ / (bandwidth_ * kRtcpShare);
  if (seconds < minimum) seconds = minimum;
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  const double factor = 0.5 + static_cast<double>(random_) / 4294967296.0;
  // With the 5 s minimum this gives about 2.05 to 6.16 s, and half that for the first report.
  seconds = seconds * factor / kCompensation;
  nextReportUs_ = platform::MonotonicMicroseconds() + static_cast<uint64_t>(seconds * 1e6);
}

// SR, then SDES with CNAME (and TOOL, except in the BYE's compound), then BYE.
size_t RtpSession::BuildReport(uint8_t* out, bool bye) {
  uint8_t* p = out;
  rtcp_set_header(p, 0, kRtcpSenderReport, kRtcpSenderReportSize);
  rtp_put_be32(p + 4, ssrc_);
  const uint64_t now = platform::MonotonicMicroseconds();
  const uint64_t elapsed = now > lastSendUs_ ? now - lastSendUs_ : 0;
  // Carries the clock forward to now, so that the NTP and RTP timestamps name the same instant: 20
  // ms at 90000 adds 1800 ticks.
  const uint32_t advance = static_cast<uint32_t>(elapsed * lastRate_ / 1000000);
  rtcp_sr_set_ntp_timestamp(p, NtpNow());
  // The same random offset as in the packets, or receivers could not relate the two.
  rtcp_sr_set_rtp_timestamp(p, timestampOffset_ + lastReference_ + advance);
  rtcp_sr_set_packet_count(p, packets_);
  rtcp_sr_set_octet_count(p, octets_);
  p += kRtcpSenderReportSize;

  uint8_t* sdes = p;
  rtp_put_be32(p + 4, ssrc_);
  p += 8;
  const char* cname = RtpCanonicalName();
  p = PutItem(p, kSdesCname, cname, std::strlen(cname));
  if (!bye && toolLength_ > 0) p = PutItem(p, kSdesTool, tool_, toolLength_);
  // A zero item type ends the chunk, and zeros pad it to 32 bits.
  do *p++ = kSdesEnd;
  while ((p - sdes) % 4 != 0);
  // Written last because the length is known only now. At least one zero is always added: 40 bytes
  // become 44.
  rtcp_set_header(sdes, 1, kRtcpSourceDescription, static_cast<size_t>(p - sdes));

  if (bye) {
    rtcp_set_header(p, 1, kRtcpBye, kRtcpByeSize);
    rtp_put_be32(p + 4, ssrc_);
    p += kRtcpByeSize;
  }
  return static_cast<size_t>(p - out);
}

void RtpSession::SendReport(bool bye) {
  uint8_t report[kReportMax];
  const size_t n = BuildReport(report, bye);
  for (size_t i = 0; i < destinations_; ++i)
    platform::SocketSendTo(rtcpSocket_, report, n, platform::kSendNoWait,
                           reinterpret_cast<const sockaddr*>(&rtcp_[i]), sizeof rtcp_[i]);
  // A new report weighs one sixteenth: an average of 100 and a size of 148 give 103.
  averageReportSize_ = (static_cast<double>(n + kIpUdpHeaders) + 15 * averageReportSize_) / 16;
  PlanNextReport(false);
}

void RtpSession::Destroy() {
  if (!IsCreated()) return;
  // A source that never sent stays silent as it leaves (RFC 3550 6.3.7).
  if (sent_) SendReport(true);
  platform::CloseSocket(rtpSocket_);
  platform::CloseSocket(rtcpSocket_);
  // Makes IsCreated false, so a second Destroy, such as the destructor's, does nothing.
  rtpSocket_ = -1;
  rtcpSocket_ = -1;
  destinations_ = 0;
}

}  // namespace nimbus
