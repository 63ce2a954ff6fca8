#include "platform/udp_send.h"

#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace platform {
namespace {

size_t DatagramCount(const DatagramRun& run) {
  return (run.total + run.segment - 1) / run.segment;
}

// Within what one segmented message takes.
bool Segmentable(const DatagramRun& run) {
  return DatagramCount(run) <= kSegmentsMax && run.total <= kSegmentedBytesMax;
}

ssize_t SendOne(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t n) {
  if (to != nullptr)
    return sendto(fd, bytes, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  ssize_t sent = send(fd, bytes, n, MSG_DONTWAIT);
  // The error belonged to an earlier datagram; this one did not leave.
  if (sent < 0 && errno == ECONNREFUSED) sent = send(fd, bytes, n, MSG_DONTWAIT);
  return sent;
}

void SendEach(int fd, const sockaddr_in* to, const uint8_t* block, const DatagramRun& run,
              SendResult& result) {
  for (size_t at = 0; at < run.total; at += run.segment) {
    const size_t n = std::min(run.segment, run.total - at);
    ++result.calls;
    if (SendOne(fd, to, block + run.offset + at, n) == static_cast<ssize_t>(n)) ++result.datagrams;
  }
}

// Runs collected for one sendmmsg: a message each, segmented when it holds
// more than one datagram.
struct Messages {
  mmsghdr headers[kRunsMax];
  iovec slices[kRunsMax];
  alignas(cmsghdr) char controls[kRunsMax][CMSG_SPACE(sizeof(uint16_t))];
  const DatagramRun* runs[kRunsMax];
  size_t count = 0;
};

void Add(Messages& m, const sockaddr_in* to, const uint8_t* block, const DatagramRun& run) {
  const size_t i = m.count++;
  m.runs[i] = &run;
  m.slices[i] = iovec{const_cast<uint8_t*>(block + run.offset), run.total};
  msghdr& h = m.headers[i].msg_hdr;
  h = msghdr{};
  h.msg_name = const_cast<sockaddr_in*>(to);
  h.msg_namelen = to != nullptr ? sizeof *to : 0;
  h.msg_iov = &m.slices[i];
  h.msg_iovlen = 1;
  if (DatagramCount(run) < 2) return;
  std::memset(m.controls[i], 0, sizeof m.controls[i]);
  h.msg_control = m.controls[i];
  h.msg_controllen = sizeof m.controls[i];
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(run.segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

// Sends the collected messages, and empties them.
void Flush(Messages& m, int fd, const sockaddr_in* to, const uint8_t* block, bool* segmentation,
           SendResult& result) {
  size_t done = 0;
  bool retried = false;
  while (done < m.count) {
    ++result.calls;
    const int sent =
        sendmmsg(fd, m.headers + done, static_cast<unsigned>(m.count - done), MSG_DONTWAIT);
    if (sent > 0) {
      // A UDP message leaves whole or not at all.
      for (size_t i = done; i < done + static_cast<size_t>(sent); ++i)
        result.datagrams += DatagramCount(*m.runs[i]);
      done += static_cast<size_t>(sent);
      retried = false;
      continue;
    }
    const int error = errno;
    if (sent < 0 && error == ECONNREFUSED && to == nullptr && !retried) {
      retried = true;  // the error belonged to an earlier datagram
      continue;
    }
    if (sent < 0 && DatagramCount(*m.runs[done]) > 1 &&
        (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
      // Refused as segmented: the device cannot, or the kernel will not.
      *segmentation = false;
      for (; done < m.count; ++done) SendEach(fd, to, block, *m.runs[done], result);
      break;
    }
    ++done;  // dropped, as one datagram would be
    retried = false;
  }
  m.count = 0;
}

}  // namespace

bool UdpSegmentationAvailable(int fd) {
  // Kernels that know the option answer it; older ones would send the whole
  // run as one datagram, so they must not be asked to segment.
  int value = 0;
  socklen_t length = sizeof value;
  return fd >= 0 && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

SendResult SendDatagramRuns(int fd, const sockaddr_in* to, const uint8_t* block,
                            const DatagramRun* runs, size_t count, bool* segmentation) {
  SendResult result;
  if (fd < 0) return result;
  Messages m;
  for (size_t i = 0; i < count; ++i) {
    const DatagramRun& run = runs[i];
    if (run.total == 0 || run.segment == 0) continue;
    if (*segmentation && Segmentable(run)) {
      Add(m, to, block, run);
      if (m.count == kRunsMax) Flush(m, fd, to, block, segmentation, result);
      continue;
    }
    Flush(m, fd, to, block, segmentation, result);  // the runs before it go first
    SendEach(fd, to, block, run, result);
  }
  Flush(m, fd, to, block, segmentation, result);
  return result;
}

}  // namespace platform
