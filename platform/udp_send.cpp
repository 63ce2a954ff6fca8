#include "platform/udp_send.h"

#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace platform {
namespace {

ssize_t SendOne(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t n) {
  if (to != nullptr)
    return sendto(fd, bytes, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  ssize_t sent = send(fd, bytes, n, MSG_DONTWAIT);
  // The error belonged to an earlier datagram; this one did not leave.
  if (sent < 0 && errno == ECONNREFUSED) sent = send(fd, bytes, n, MSG_DONTWAIT);
  return sent;
}

// One call for the whole run; the result of sendmsg.
ssize_t SendSegmented(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t total,
                      size_t segment) {
  iovec iov{const_cast<uint8_t*>(bytes), total};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(to);
  message.msg_namelen = to != nullptr ? sizeof *to : 0;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT);
  if (sent < 0 && errno == ECONNREFUSED && to == nullptr) sent = sendmsg(fd, &message, MSG_DONTWAIT);
  return sent;
}

}  // namespace

bool UdpSegmentationAvailable(int fd) {
  // Kernels that know the option answer it; older ones would send the whole
  // run as one datagram, so they must not be asked to segment.
  int value = 0;
  socklen_t length = sizeof value;
  return fd >= 0 && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

size_t SendDatagrams(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t total,
                     size_t segment, bool* segmentation) {
  if (fd < 0 || total == 0 || segment == 0) return 0;
  const size_t count = (total + segment - 1) / segment;
  if (count > 1 && *segmentation && count <= kSegmentsMax && total <= kSegmentedBytesMax) {
    const ssize_t sent = SendSegmented(fd, to, bytes, total, segment);
    if (sent == static_cast<ssize_t>(total)) return count;
    // Refused as a whole: the device cannot segment, or the kernel will not.
    if (sent < 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP ||
                     errno == ENOPROTOOPT))
      *segmentation = false;
    else
      return 0;  // a full buffer or an unreachable network drops the run, as it would one
  }
  size_t left = 0;
  for (size_t at = 0; at < total; at += segment) {
    const size_t n = total - at < segment ? total - at : segment;
    if (SendOne(fd, to, bytes + at, n) == static_cast<ssize_t>(n)) ++left;
  }
  return left;
}

}  // namespace platform
