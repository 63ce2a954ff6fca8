// The RTP session wrapper over oRTP.
#include "stream/rtp_session.h"

#include <arpa/inet.h>
#include <bctoolbox/logging.h>
#include <netinet/in.h>
#include <ortp/ortp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace nimbus {

RtpSession MainRtpSession;
RtpSession VideoRtpSession;

namespace {

std::once_flag LibraryReady;

void InitLibrary() {
  std::call_once(LibraryReady, [] {
    ortp_init();
    // The relayer writes no log.
    bctbx_set_log_level_mask(ORTP_LOG_DOMAIN, 0);
    bctbx_set_log_level_mask(nullptr, 0);
  });
}

uint32_t RandomWord() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // No entropy source: the clock and the object address still differ per run.
    value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)) ^
            static_cast<uint32_t>(time(nullptr));
  }
  return value;
}

// The payload is ours (DatagramBuffer); oRTP must not free it.
void KeepBuffer(void*) {}

std::string DottedAddress(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// SDES: a CNAME unique to the session (the library's own default is a fixed
// placeholder) and the TOOL item, or none.
void SetSourceDescription(::RtpSession* s, const char* tool) {
  char host[64] = "localhost";
  gethostname(host, sizeof host - 1);
  char cname[128];
  std::snprintf(cname, sizeof cname, "nimbus-%08x@%s", rtp_session_get_send_ssrc(s), host);
  rtp_session_set_source_description(s, cname, nullptr, nullptr, nullptr, nullptr, tool, nullptr);
}

}  // namespace

RtpSession::~RtpSession() {
  Destroy();
}

bool RtpSession::Create(uint16_t portBase, uint32_t localAddress) {
  InitLibrary();
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ != nullptr) return true;
  // Send-and-receive mode, though nothing is ever received: in send-only
  // mode the library polls the RTCP socket with a read after every packet.
  ::RtpSession* s = rtp_session_new(RTP_SESSION_SENDRECV);
  if (s == nullptr) return false;
  // A port another program holds must make the creation fail.
  rtp_session_set_reuseaddr(s, FALSE);
  rtp_session_set_scheduling_mode(s, 0);
  rtp_session_set_blocking_mode(s, 0);
  rtp_session_set_symmetric_rtp(s, FALSE);
  rtp_session_enable_rtcp(s, TRUE);
  const std::string local = DottedAddress(localAddress);
  if (rtp_session_set_local_addr(s, local.c_str(), portBase, portBase + 1) < 0) {
    rtp_session_destroy(s);
    return false;
  }
  rtp_session_set_seq_number(s, static_cast<uint16_t>(RandomWord()));
  SetSourceDescription(s, sendTool_ ? tool_ : nullptr);
  timestamp_ = RandomWord();
  destinations_ = 0;
  session_ = s;
  return true;
}

bool RtpSession::IsCreated() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ != nullptr;
}

int RtpSession::SendingSocket() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ != nullptr ? rtp_session_get_rtp_socket(session_) : -1;
}

void RtpSession::SetMaximumPacketSize(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  if (bytes >= 300 && bytes <= 65535) maxPacketSize_ = bytes;
}

uint32_t RtpSession::MaximumPacketSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  return maxPacketSize_;
}

void RtpSession::SetTimestampUnit(double seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  // Every payload type in use runs at 90 kHz; the unit is kept for the
  // record, the timestamps are the callers' increments.
  if (seconds > 0) timestampUnit_ = seconds;
}

void RtpSession::SetLocalTool(const char* tool, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = length < sizeof tool_ - 1 ? length : sizeof tool_ - 1;
  std::memset(tool_, 0, sizeof tool_);
  std::memcpy(tool_, tool, n);
}

void RtpSession::EnableToolInReports(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  sendTool_ = on;
  if (session_ == nullptr) return;
  // The same CNAME as at creation (same SSRC and host); only TOOL changes.
  SetSourceDescription(session_, on ? tool_ : nullptr);
}

void RtpSession::SetSessionBandwidth(double bytesPerSecond) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr) return;
  // oRTP takes bits per second and derives the RTCP share from it.
  double bits = bytesPerSecond * 8.0;
  if (bits > 2.0e9) bits = 2.0e9;
  rtp_session_set_target_upload_bandwidth(session_, static_cast<int>(bits));
}

void RtpSession::ClearDestinations() {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr) return;
  rtp_session_clear_aux_remote_addr(session_);
  destinations_ = 0;
}

bool RtpSession::AddDestination(uint32_t address, uint16_t rtpPort) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr) return false;
  const std::string text = DottedAddress(address);
  int rc;
  if (destinations_ == 0)
    rc = rtp_session_set_remote_addr_and_port(session_, text.c_str(), rtpPort, rtpPort + 1);
  else
    rc = rtp_session_add_aux_remote_addr_full(session_, text.c_str(), rtpPort, text.c_str(),
                                              rtpPort + 1);
  if (rc < 0) return false;
  ++destinations_;
  return true;
}

void RtpSession::SetMulticastTtl(uint8_t ttl) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr) return;
  for (int fd : {rtp_session_get_rtp_socket(session_), rtp_session_get_rtcp_socket(session_)}) {
    if (fd < 0) continue;
    unsigned char value = ttl;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
  }
}

void RtpSession::IncrementTimestamp(uint32_t increment) {
  std::lock_guard<std::mutex> guard(lock_);
  timestamp_ += increment;
}

bool RtpSession::Send(uint8_t* payload, size_t length, uint8_t payloadType, bool marker) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr || destinations_ == 0) return false;
  if (kHeaderSize + length > maxPacketSize_) return false;
  mblk_t* packet = rtp_session_create_packet_in_place(session_, payload - kHeaderSize,
                                                      kHeaderSize + length, &KeepBuffer);
  if (packet == nullptr) return false;
  // The block starts out empty: the payload is already in place behind the
  // header room.
  packet->b_wptr = packet->b_rptr + kHeaderSize + length;
  rtp_set_markbit(packet, marker ? 1 : 0);
  rtp_set_payload_type(packet, payloadType & 0x7F);
  return rtp_session_sendm_with_ts(session_, packet, timestamp_) >= 0;
}

void RtpSession::Destroy() {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_ == nullptr) return;
  rtp_session_destroy(session_);
  session_ = nullptr;
  destinations_ = 0;
}

uint32_t RtpSession::CurrentTimestamp() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timestamp_;
}

int RtpSession::RtcpSocket() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ != nullptr ? rtp_session_get_rtcp_socket(session_) : -1;
}

uint16_t RtpSession::NextSequenceNumber() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_ != nullptr ? rtp_session_get_seq_number(session_) : 0;
}

}  // namespace nimbus
