// Sockets: the system's headers, and the few calls that differ between POSIX
// sockets and Winsock. Everything else (bind, listen, connect, the address
// structures, inet_pton, getaddrinfo) is called as the system names it. A
// socket is an int; kNoSocket is none.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>  // gethostname
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr int kNoSocket = -1;

#ifdef _WIN32
using SocketLength = int;
using PollEntry = WSAPOLLFD;
using SocketSlice = WSABUF;
// Winsock has no per-call flag; a socket that must not block is made
// non-blocking (SetNonBlocking), as the broadcast's are on every system.
constexpr int kSendNoWait = 0;
#else
using SocketLength = socklen_t;
using PollEntry = pollfd;
using SocketSlice = iovec;
constexpr int kSendNoWait = MSG_DONTWAIT;
#endif

// Winsock, asking for version 2.0; nothing to do elsewhere. Each start is
// matched by one stop.
bool StartSockets();
void StopSockets();

// A new socket that no child process inherits; kNoSocket on failure.
int OpenSocket(int family, int type, int protocol);
// The next connection of a listening socket, not inherited either.
int AcceptSocket(int listener);
void CloseSocket(int socket);
// Both directions: a blocked receive, send or accept on it returns.
void ShutdownSocket(int socket);
bool SetSocketOption(int socket, int level, int name, const void* value, size_t size);
// An option that takes the int 1.
bool SetSocketFlag(int socket, int level, int name);
bool SetNonBlocking(int socket, bool on);

// Send and receive: the byte count, or -1 with LastSocketError(). A send
// never raises SIGPIPE. flags: 0 or kSendNoWait.
long SocketSend(int socket, const void* data, size_t size, int flags);
long SocketSendTo(int socket, const void* data, size_t size, int flags, const sockaddr* to,
                  size_t toLength);
long SocketReceive(int socket, void* into, size_t room);
// A receive that never waits, on a socket with SetSendNoWait on.
long SocketReceiveNoWait(int socket, void* into, size_t room);
// One send of the slices in order (sendmsg, WSASend), with the same result.
long SocketSendGather(int socket, const SocketSlice* slices, size_t count, int flags);
// Makes sends with kSendNoWait on this socket not block, or undoes it:
// nothing here, where it is a flag; non-blocking mode on Windows.
bool SetSendNoWait(int socket, bool on);
inline SocketSlice MakeSlice(const void* data, size_t size) {
#ifdef _WIN32
  return WSABUF{static_cast<ULONG>(size), static_cast<char*>(const_cast<void*>(data))};
#else
  return iovec{const_cast<void*>(data), size};
#endif
}

// Two connected stream sockets: a local socket pair here, without an
// address; a pair of loopback TCP sockets on Windows, which has none.
bool SocketPair(int ends[2]);
// The socket's own address (getsockname); false when it has none.
bool LocalAddress(int socket, sockaddr_in* out);
// Back to an unconnected datagram socket.
void DisconnectDatagramSocket(int socket);

int LastSocketError();
// The system's words for a socket error (strerror, FormatMessage).
std::string SocketErrorText(int error);
// Makes the last error the system's time-out (ETIMEDOUT, WSAETIMEDOUT).
void MarkSocketTimedOut();
bool IsInterrupted(int error);
// An accept that failed for this one connection only: the next may be had at once.
bool IsAcceptRetry(int error);
bool IsWouldBlock(int error);
// A datagram socket's report of an ICMP error of an earlier datagram.
bool IsRefused(int error);

PollEntry MakePollEntry(int socket, short events);
// poll or WSAPoll; the number of entries with events, 0 on time-out, -1 on error.
int PollSockets(PollEntry* entries, size_t count, int timeoutMs);

// The largest datagram the socket takes: SO_MAX_MSG_SIZE on Windows, the
// UDP maximum of 65,507 bytes here; 0 for a socket that is no datagram socket.
uint32_t MaxDatagramSize(int socket);

// The IPv4 addresses of the interfaces that are up, in the system's order.
std::vector<in_addr> InterfaceAddresses();

}  // namespace platform
