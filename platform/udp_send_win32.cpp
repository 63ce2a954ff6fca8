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

bool UdpSegmentationAvailable(int) { return false; }

size_t SendDatagrams(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t total,
                     size_t segment, bool* segmentation) {
  if (fd < 0 || total == 0 || segment == 0) return 0;
  *segmentation = false;
  size_t left = 0;
  for (size_t at = 0; at < total; at += segment) {
    const size_t n = total - at < segment ? total - at : segment;
    if (SendOne(fd, to, bytes + at, n) == static_cast<long>(n)) ++left;
  }
  return left;
}

}  // namespace platform
