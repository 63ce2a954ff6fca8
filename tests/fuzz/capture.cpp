// The fuzz binary's own send, sendto and sendmsg take the place of the C
// library's for the whole process: they copy the bytes, which
// lets ASan check every byte of the caller's buffer, and report success.
#include "capture.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>

namespace fuzz {
namespace {

std::mutex lock;
std::vector<Sent> sent;
std::map<int, int> budgets;  // fd -> sends that still succeed

uint16_t PortOf(const void* address, socklen_t length) {
  if (address == nullptr || length < sizeof(sockaddr_in)) return 0;
  const auto* in = static_cast<const sockaddr_in*>(address);
  if (in->sin_family != AF_INET) return 0;
  return ntohs(in->sin_port);
}

// Where a send without an address goes: the connected socket's peer.
uint16_t PeerPortOf(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  return PortOf(&peer, length);
}

ssize_t Record(int fd, uint16_t port, const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(lock);
  auto budget = budgets.find(fd);
  if (budget != budgets.end()) {
    if (budget->second == 0) {
      errno = EPIPE;
      return -1;
    }
    --budget->second;
  }
  sent.push_back({fd, port, std::vector<uint8_t>(bytes, bytes + count)});
  return static_cast<ssize_t>(count);
}

}  // namespace

std::vector<Sent> TakeSent() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<Sent> out;
  out.swap(sent);
  return out;
}

void SetSendBudget(int fd, int succeed) {
  std::lock_guard<std::mutex> guard(lock);
  if (succeed < 0)
    budgets.erase(fd);
  else
    budgets[fd] = succeed;
}

void ForgetFd(int fd) {
  SetSendBudget(fd, -1);
}

}  // namespace fuzz

extern "C" {

ssize_t send(int fd, const void* buffer, size_t count, int) {
  return fuzz::Record(fd, fuzz::PeerPortOf(fd), static_cast<const uint8_t*>(buffer), count);
}

ssize_t sendto(int fd, const void* buffer, size_t count, int, const sockaddr* address,
               socklen_t length) {
  return fuzz::Record(fd, fuzz::PortOf(address, length), static_cast<const uint8_t*>(buffer),
                      count);
}

// A segmented send (UDP_SEGMENT) is recorded as the datagrams the kernel
// would make of it.
ssize_t sendmsg(int fd, const msghdr* message, int) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < message->msg_iovlen; ++i) {
    const auto* base = static_cast<const uint8_t*>(message->msg_iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + message->msg_iov[i].iov_len);
  }
  const uint16_t port = message->msg_name != nullptr
                            ? fuzz::PortOf(message->msg_name, message->msg_namelen)
                            : fuzz::PeerPortOf(fd);
  size_t segment = bytes.size();
  const msghdr* m = message;
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = size;
    }
  }
  for (size_t at = 0; at < bytes.size(); at += segment) {
    const size_t n = bytes.size() - at < segment ? bytes.size() - at : segment;
    if (fuzz::Record(fd, port, bytes.data() + at, n) < 0) return -1;
  }
  return static_cast<ssize_t>(bytes.size());
}

}  // extern "C"
