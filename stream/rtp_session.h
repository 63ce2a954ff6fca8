// One send-only RTP session of the broadcast (RFC 3550): a random SSRC,
// first sequence number and timestamp offset; RTCP sender reports with SDES
// CNAME and TOOL to the port after each destination's RTP port, at the
// interval RFC 3550 gives for the session bandwidth; a BYE when it is
// destroyed. Nothing is ever read from its sockets, and no packet allocates.
//
// Not locked: the sender calls it under SendLock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace nimbus {

// The clocks of one packet, in units of its payload format's clock rate:
// the timestamp of the payload, and the sender's own clock (the pack clock)
// at the time it is sent, which the reports map to wall-clock time.
struct RtpClock {
  uint32_t timestamp = 0;
  uint32_t reference = 0;
  uint32_t rate = 90000;
};

class RtpSession {
 public:
  // Room the packet needs in front of the payload for the fixed header.
  static constexpr size_t kHeaderSize = 12;
  static constexpr size_t kDestinationsMax = 4;

  RtpSession() = default;
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  // Binds RTP to portBase and RTCP to portBase + 1 on the local address
  // (host order; 0 is any). False, and not created, when either bind fails.
  bool Create(uint16_t portBase, uint32_t localAddress);
  bool IsCreated() const { return rtpSocket_ >= 0; }
  // The socket RTP leaves from; -1 while not created.
  int SendingSocket() const { return rtpSocket_; }
  int RtcpSocket() const { return rtcpSocket_; }
  // 300 to 65,535 are taken, anything else keeps the current value (1400).
  void SetMaximumPacketSize(uint32_t bytes);
  uint32_t MaximumPacketSize() const { return maxPacketSize_; }
  // The TOOL item, with as many bytes as given (a terminating zero counts).
  void SetLocalTool(const char* tool, size_t length);
  void SetSessionBandwidth(double bytesPerSecond);
  void ClearDestinations();
  // address in host order; RTCP goes to rtpPort + 1.
  bool AddDestination(uint32_t address, uint16_t rtpPort);
  size_t DestinationCount() const { return destinations_; }
  const sockaddr_in& Destination(size_t i) const { return rtp_[i]; }
  void SetMulticastTtl(uint8_t ttl);

  // Writes the fixed header into the kHeaderSize bytes in front of payload
  // and counts the packet; sends an RTCP report first when one is due.
  // Returns the length of header and payload, or 0 when refused: not
  // created, no destination, or over the maximum packet size. The caller
  // sends the packet (from payload - kHeaderSize) to every destination.
  size_t Prepare(uint8_t* payload, size_t length, uint8_t payloadType, bool marker,
                 const RtpClock& clock);
  // Prepare, and send the packet to every destination at once.
  bool Send(uint8_t* payload, size_t length, uint8_t payloadType, bool marker,
            const RtpClock& clock);
  // Sends a BYE (after a last report) when the session has sent, closes the
  // sockets, and forgets the destinations; it can be created again.
  void Destroy();

  uint32_t Ssrc() const { return ssrc_; }
  uint16_t NextSequenceNumber() const { return sequence_; }
  uint32_t TimestampOffset() const { return timestampOffset_; }
  // Microseconds on the monotonic clock until the next report is due.
  int64_t MicrosecondsToNextReport() const;

 private:
  size_t BuildReport(uint8_t* out, bool bye);
  void SendReport(bool bye);
  void PlanNextReport(bool initial);

  int rtpSocket_ = -1;
  int rtcpSocket_ = -1;
  uint32_t maxPacketSize_ = 1400;
  double bandwidth_ = 2.0e7;  // bytes per second
  char tool_[256] = {};
  size_t toolLength_ = 0;
  sockaddr_in rtp_[kDestinationsMax] = {};
  sockaddr_in rtcp_[kDestinationsMax] = {};
  size_t destinations_ = 0;

  uint32_t ssrc_ = 0;
  uint16_t sequence_ = 0;
  uint32_t timestampOffset_ = 0;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;
  bool sent_ = false;
  // The last packet's reference clock, its rate, and when it was sent.
  uint32_t lastReference_ = 0;
  uint32_t lastRate_ = 90000;
  uint64_t lastSendUs_ = 0;
  uint64_t nextReportUs_ = 0;
  double averageReportSize_ = 0;
  uint32_t random_ = 0;  // state of the report-interval jitter
};

extern RtpSession MainRtpSession;
extern RtpSession VideoRtpSession;

// The CNAME both sessions report, so that a receiver sees one source and can
// keep their streams in sync.
const char* RtpCanonicalName();

}  // namespace nimbus
