// One RTP session of the broadcast, over oRTP. It offers exactly the
// operations the sender needs: create on a local port base, maximum packet
// size, timestamp unit, SDES TOOL item, session bandwidth, clear and add a
// destination, multicast TTL, advance the running timestamp, send a packet
// with payload type and marker, the sending socket, destroy.
//
// The library picks the SSRC; the first sequence number and the first
// timestamp are random (RFC 3550 5.1). RTCP reports with SDES CNAME and TOOL
// go to the port after each destination's RTP port while packets are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct _RtpSession;

namespace nimbus {

class RtpSession {
 public:
  // Room that Send expects in front of the payload for the fixed header.
  static constexpr size_t kHeaderSize = 12;

  RtpSession() = default;
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  // Binds RTP to portBase and RTCP to portBase + 1 on the local address
  // (host order; 0 is any). False, and not created, when that fails.
  bool Create(uint16_t portBase, uint32_t localAddress);
  bool IsCreated() const;
  // The socket RTP leaves from; -1 while not created.
  int SendingSocket() const;
  // 300 to 65,535 are taken, anything else keeps the current value (1400).
  void SetMaximumPacketSize(uint32_t bytes);
  uint32_t MaximumPacketSize() const;
  void SetTimestampUnit(double seconds);
  // The TOOL item, with as many bytes as given (a terminating zero counts).
  void SetLocalTool(const char* tool, size_t length);
  void EnableToolInReports(bool on);
  void SetSessionBandwidth(double bytesPerSecond);
  void ClearDestinations();
  // address in host order; RTCP goes to rtpPort + 1.
  bool AddDestination(uint32_t address, uint16_t rtpPort);
  void SetMulticastTtl(uint8_t ttl);
  void IncrementTimestamp(uint32_t increment);
  // Sends payload[0, length) as one packet. The kHeaderSize bytes in front
  // of payload must be writable: the header is built there, so the payload
  // is not copied again. Refused (false) when not created, without a
  // destination, or when the header and payload exceed the maximum size.
  bool Send(uint8_t* payload, size_t length, uint8_t payloadType, bool marker);
  // Closes the sockets and drops the session; it can be created again.
  void Destroy();

  // For tests.
  uint32_t CurrentTimestamp() const;
  uint16_t NextSequenceNumber() const;
  int RtcpSocket() const;

 private:
  mutable std::mutex lock_;
  _RtpSession* session_ = nullptr;
  uint32_t maxPacketSize_ = 1400;
  uint32_t timestamp_ = 0;
  double timestampUnit_ = 1.0 / 90000.0;
  bool sendTool_ = false;
  char tool_[256] = {};
  size_t destinations_ = 0;
};

extern RtpSession MainRtpSession;
extern RtpSession VideoRtpSession;

}  // namespace nimbus
