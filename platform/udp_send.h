// Sending runs of UDP datagrams: one segmentation-offload send (UDP_SEGMENT)
// for a run of equal-sized datagrams where the system takes it, one send per
// datagram where it does not (always on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace platform {

// True when fd can hand the kernel a run of datagrams in one send.
bool UdpSegmentationAvailable(int fd);

// Sends the datagrams laid end to end in bytes[0, total): each `segment`
// bytes long, the last one possibly shorter. `to` is the destination, or null
// on a connected socket. With segmentation a run goes in one call; a refusal
// (an old kernel, a device that cannot) turns *segmentation off and the run
// goes datagram by datagram. A connected socket that reports an earlier ICMP
// error by failing a send gets that datagram once more. Returns the number
// of datagrams that left.
size_t SendDatagrams(int fd, const sockaddr_in* to, const uint8_t* bytes, size_t total,
                     size_t segment, bool* segmentation);

// The most datagrams and bytes that one segmented send takes.
constexpr size_t kSegmentsMax = 64;
constexpr size_t kSegmentedBytesMax = 65507;

}  // namespace platform
