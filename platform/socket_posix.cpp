/*
 * Implements the socket calls on POSIX, for the most part as one system call each, whose failure
 * stays in errno for LastSocketError and the Is... tests to read. The code holds no state of its
 * own. What differs from the plain calls lies in flags: descriptors are created close-on-exec,
 * sends carry MSG_NOSIGNAL, and not waiting is asked for per call, so a socket's blocking mode
 * changes only through SetNonBlocking.
 */
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket.h"

namespace platform {

bool StartSockets() {
  return true;
}
void StopSockets() {}

int OpenSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC goes in with the creation itself. Setting it afterwards with fcntl would leave a
  // moment in which another thread's fork and exec could inherit the descriptor.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? kNoSocket : s;
}

int AcceptSocket(int listener) {
  const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

void CloseSocket(int socket) {
  if (socket >= 0) close(socket);
}

void ShutdownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

bool SetSocketOption(int socket, int level, int name, const void* value, size_t size) {
  return setsockopt(socket, level, name, value, static_cast<socklen_t>(size)) == 0;
}

bool SetSocketFlag(int socket, int level, int name) {
  const int one = 1;
  return SetSocketOption(socket, level, name, &one, sizeof one);
}

bool SetNonBlocking(int socket, bool on) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and written
  // back with just this bit changed.
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  return fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

long SocketSend(int socket, const void* data, size_t size, int flags) {
  // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which by default
  // ends the process; with it the send fails with EPIPE.
  return ::send(socket, data, size, flags | MSG_NOSIGNAL);
}

long SocketSendTo(int socket, const void* data, size_t size, int flags, const sockaddr* to,
                  size_t toLength) {
  return ::sendto(socket, data, size, flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(toLength));
}

long SocketReceive(int socket, void* into, size_t room) {
  return ::recv(socket, into, room, 0);
}

long SocketReceiveNoWait(int socket, void* into, size_t room) {
  return ::recv(socket, into, room, MSG_DONTWAIT);
}

long SocketSendGather(int socket, const SocketSlice* slices, size_t count, int flags) {
  // Zeroed, the header names no destination and no control data, so the slices go to the connected
  // peer.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(slices);
  message.msg_iovlen = count;
  return ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
}

bool SetSendNoWait(int, bool) {
  return true;
}

bool SocketPair(int ends[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
}

bool LocalAddress(int socket, sockaddr_in* out) {
  socklen_t length = sizeof *out;
  return getsockname(socket, reinterpret_cast<sockaddr*>(out), &length) == 0;
}

void DisconnectDatagramSocket(int socket) {
  // Connecting to an AF_UNSPEC address dissolves the datagram socket's association with its peer.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(socket, &unspecified, sizeof unspecified);
}

int LastSocketError() {
  // Later library calls may overwrite errno, so read it right after the call that failed.
  return errno;
}
std::string SocketErrorText(int error) {
  return std::strerror(error);
}
void MarkSocketTimedOut() {
  errno = ETIMEDOUT;
}
bool IsInterrupted(int error) {
  return error == EINTR;
}
bool IsAcceptRetry(int error) {
  return error == EINTR || error == ECONNABORTED;
}
bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}
bool IsRefused(int error) {
  return error == ECONNREFUSED;
}

PollEntry MakePollEntry(int socket, short events) {
  return pollfd{socket, events, 0};
}

int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
  return poll(entries, static_cast<nfds_t>(count), timeoutMs);
}

uint32_t MaxDatagramSize(int socket) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) return 0;
  // 65,535 bytes for the largest IPv4 packet, less 20 for its header and 8 for the UDP header,
  // leaves 65,507.
  return 65507;
}

std::vector<in_addr> InterfaceAddresses() {
  std::vector<in_addr> list;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return list;
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr. One with two IPv4 addresses
    // is listed twice and so gives two results.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    // Copies the address by value, so the list outlives freeifaddrs.
    list.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  freeifaddrs(interfaces);
  return list;
}

}  // namespace platform
