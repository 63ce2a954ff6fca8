// Sending runs of UDP datagrams. A run is datagrams of one size laid end to
// end, the last perhaps shorter: one segmentation-offload message
// (UDP_SEGMENT). Several runs of one socket go to the kernel in one call
// (sendmmsg) where the system takes it, one send per datagram where it does
// not (always on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace platform {

// True when fd can hand the kernel a run of datagrams in one send.
bool UdpSegmentationAvailable(int fd);

// Datagrams at block[offset, offset + total): each `segment` bytes long, the
// last one possibly shorter.
struct DatagramRun {
  size_t offset = 0;
  size_t total = 0;
  size_t segment = 0;
};

struct SendResult {
  size_t datagrams = 0;  // that left
  size_t calls = 0;      // system calls made
};

// Sends the runs in order to `to`, or with a null `to` on a connected
// socket. With segmentation all of them go in one call; a refusal (an old
// kernel, a device that cannot) turns *segmentation off and the rest goes
// datagram by datagram. A run the kernel does not take (a full buffer, an
// unreachable network) is dropped, as one datagram would be, and the next
// one is tried. A connected socket that reports an earlier ICMP error by
// failing a send gets that send once more.
SendResult SendDatagramRuns(int fd, const sockaddr_in* to, const uint8_t* block,
                            const DatagramRun* runs, size_t count, bool* segmentation);
// One run at bytes[0, total).
inline SendResult SendDatagrams(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t total,
                                size_t segment, bool* segmentation) {
  const DatagramRun run{0, total, segment};
  return SendDatagramRuns(fd, to, bytes, &run, 1, segmentation);
}

// The most datagrams and bytes that one run takes, and the most runs of one
// call.
constexpr size_t kSegmentsMax = 64;
constexpr size_t kSegmentedBytesMax = 65507;
constexpr size_t kRunsMax = 64;

}  // namespace platform
