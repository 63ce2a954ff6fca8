// Winsock has no segmentation offload for UDP: one send per datagram.
#include "platform/udp_send.h"

namespace platform {
namespace {

long SendOne(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t n) {
  if (to != nullptr)
    return SocketSendTo(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  long sent = SocketSend(fd, bytes, n, 0);
  // The error belonged to an earlier datagram; this one did not leave.
  if (sent < 0 && IsRefused(LastSocketError())) sent = SocketSend(fd, bytes, n, 0);
  return sent;
}

}  // namespace

bool UdpSegmentationAvailable(int) {
  return false;
}

SendResult SendDatagramRuns(int fd, const sockaddr_in* to, const uint8_t* block,
                            const DatagramRun* runs, size_t count, bool* segmentation) {
  SendResult result;
  *segmentation = false;
  if (fd < 0) return result;
  for (size_t i = 0; i < count; ++i) {
    const DatagramRun& run = runs[i];
    if (run.segment == 0) continue;
    for (size_t at = 0; at < run.total; at += run.segment) {
      const size_t n = run.total - at < run.segment ? run.total - at : run.segment;
      ++result.calls;
      if (SendOne(fd, to, block + run.offset + at, n) == static_cast<long>(n)) ++result.datagrams;
    }
  }
  return result;
}

}  // namespace platform
