// clang-format off
#include "platform/socket.h"
// After winsock2.h, which it needs.
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace platform {
namespace {

// Winsock's shutdown does not always end a wait on the socket in another
// thread (Wine's never does), so waits run in slices of this length and end
// early for a socket that this process has shut down.
constexpr int kWaitSliceMs = 50;

// The sockets shut down here and not yet closed.
std::mutex shutLock;
// Guarded by shutLock. ShutdownSocket adds a handle at most once, CloseSocket takes it out, and
// MarkShutDown looks handles up here before each slice of a wait.
std::vector<SOCKET> shutSockets;

// Goes through unsigned int so that widening to a 64-bit SOCKET fills with zeros; a direct cast of
// a negative int would copy the sign into the upper half and name another handle.
SOCKET Native(int socket) {
  return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

int FromNative(SOCKET s) {
  if (s == INVALID_SOCKET) return kNoSocket;
  // Not inherited by child processes (the close-on-exec of POSIX).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

// Winsock takes lengths as int. A larger size is cut to 2,147,483,647 rather than wrapping
// negative; a send then reports a partial count, from which a caller such as SendAll goes on.
int Length(size_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

}  // namespace

bool StartSockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void StopSockets() {
  WSACleanup();
}

int OpenSocket(int family, int type, int protocol) {
  return FromNative(::socket(family, type, protocol));
}

int AcceptSocket(int listener) {
  return FromNative(::accept(Native(listener), nullptr, nullptr));
}

void CloseSocket(int socket) {
  if (socket < 0) return;
  {
    // Before the close, so that a socket that reuses the handle starts unmarked.
    std::lock_guard<std::mutex> guard(shutLock);
    auto it = std::find(shutSockets.begin(), shutSockets.end(), Native(socket));
    // The order of the list carries no meaning, so the last handle fills the gap and nothing has
    // to be shifted. A socket that was never shut down is simply not found.
    if (it != shutSockets.end()) {
      *it = shutSockets.back();
      shutSockets.pop_back();
    }
  }
  closesocket(Native(socket));
}

void ShutdownSocket(int socket) {
  if (socket < 0) return;
  {
    // The mark is set before the shutdown call, so a thread waiting in PollSockets finds it at its
    // next slice even if the shutdown itself does not wake it. The mark lasts until CloseSocket;
    // closing the handle any other way would leave it behind for the next socket with the same
    // number.
    std::lock_guard<std::mutex> guard(shutLock);
    if (std::find(shutSockets.begin(), shutSockets.end(), Native(socket)) == shutSockets.end())
      shutSockets.push_back(Native(socket));
  }
  shutdown(Native(socket), SD_BOTH);
}

bool SetSocketOption(int socket, int level, int name, const void* value, size_t size) {
  return setsockopt(Native(socket), level, name, static_cast<const char*>(value), Length(size)) ==
         0;
}

bool SetSocketFlag(int socket, int level, int name) {
  const BOOL one = TRUE;
  return SetSocketOption(socket, level, name, &one, sizeof one);
}

bool SetNonBlocking(int socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(Native(socket), FIONBIO, &mode) == 0;
}

long SocketSend(int socket, const void* data, size_t size, int flags) {
  return ::send(Native(socket), static_cast<const char*>(data), Length(size), flags);
}

long SocketSendTo(int socket, const void* data, size_t size, int flags, const sockaddr* to,
                  size_t toLength) {
  return ::sendto(Native(socket), static_cast<const char*>(data), Length(size), flags, to,
                  Length(toLength));
}

long SocketReceive(int socket, void* into, size_t room) {
  return ::recv(Native(socket), static_cast<char*>(into), Length(room), 0);
}

// The socket is non-blocking while SetSendNoWait is on.
long SocketReceiveNoWait(int socket, void* into, size_t room) {
  return SocketReceive(socket, into, room);
}

// Winsock raises no signal; kSendNoWait is 0 there (see SetSendNoWait).
long SocketSendGather(int socket, const SocketSlice* slices, size_t count, int flags) {
  DWORD sent = 0;
  // WSASend returns 0 for success and gives the byte count separately, unlike send. The two are
  // folded into the one result callers expect: the count, or -1 with the error left for
  // LastSocketError.
  if (WSASend(Native(socket), const_cast<WSABUF*>(slices), static_cast<DWORD>(count), &sent,
              static_cast<DWORD>(flags), nullptr, nullptr) != 0)
    return -1;
  return static_cast<long>(sent);
}

bool SetSendNoWait(int socket, bool on) {
  // This switches the whole socket, not only its sends: while it is on, a receive on the same
  // socket does not wait either.
  return SetNonBlocking(socket, on);
}

// Builds the pair from a temporary listener on loopback: ends[1] connects to it and ends[0] is
// what it accepts. One thread can do both, because the connect completes against the listener's
// backlog before accept is called. When the result is false the sockets opened here have been
// closed again, so the values in ends must not be used.
bool SocketPair(int ends[2]) {
  const int listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, so bind lets the system choose a free one; getsockname then writes the
  // chosen port back into address, which the connect below uses.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener < 0 ||
      bind(Native(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(Native(listener), 1) != 0 ||
      getsockname(Native(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The listener may be kNoSocket here; CloseSocket ignores negative values, so the failure
    // paths need not ask how far they got.
    CloseSocket(listener);
    return false;
  }
  ends[1] = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (ends[1] < 0 ||
      connect(Native(ends[1]), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(ends[1]);
    CloseSocket(listener);
    return false;
  }
  ends[0] = AcceptSocket(listener);
  CloseSocket(listener);
  if (ends[0] >= 0) return true;
  CloseSocket(ends[1]);
  return false;
}

bool LocalAddress(int socket, sockaddr_in* out) {
  int length = sizeof *out;
  return getsockname(Native(socket), reinterpret_cast<sockaddr*>(out), &length) == 0;
}

void DisconnectDatagramSocket(int socket) {
  // An all-zero address disconnects a datagram socket.
  sockaddr_in none{};
  none.sin_family = AF_INET;
  connect(Native(socket), reinterpret_cast<const sockaddr*>(&none), sizeof none);
}

int LastSocketError() {
  return WSAGetLastError();
}
std::string SocketErrorText(int error) {
  char text[256] = {};
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, as no arguments are passed to fill
  // them. The result n is the length without the terminator, 0 when the system has no text; the
  // words then fall back to the form "Winsock error 10060".
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string words(text, n);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
    words.pop_back();  // the system's text ends its sentence and its line
  if (words.empty()) words = "Winsock error " + std::to_string(error);
  return words;
}
void MarkSocketTimedOut() {
  WSASetLastError(WSAETIMEDOUT);
}
bool IsInterrupted(int error) {
  return error == WSAEINTR;
}
bool IsAcceptRetry(int error) {
  // Accept reports WSAECONNRESET when a waiting connection was reset by its peer before it could
  // be taken; the listener itself is still good.
  return error == WSAEINTR || error == WSAECONNRESET;
}
bool IsWouldBlock(int error) {
  return error == WSAEWOULDBLOCK;
}
// Winsock reports the ICMP port unreachable of a datagram as a reset.
bool IsRefused(int error) {
  return error == WSAECONNREFUSED || error == WSAECONNRESET;
}

PollEntry MakePollEntry(int socket, short events) {
  WSAPOLLFD entry{};
  entry.fd = Native(socket);
  entry.events = events;
  return entry;
}

namespace {

// Reports each entry whose socket has been shut down as hung up, as poll
// does elsewhere; the number of them.
int MarkShutDown(PollEntry* entries, size_t count) {
  std::lock_guard<std::mutex> guard(shutLock);
  // With nothing shut down the entries stay untouched, and WSAPoll fills in their revents.
  if (shutSockets.empty()) return 0;
  int hung = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool shut =
        std::find(shutSockets.begin(), shutSockets.end(), entries[i].fd) != shutSockets.end();
    // Entries that are not shut down are cleared too: when any is hung up, PollSockets returns
    // without calling WSAPoll, and results left from an earlier slice or call would otherwise be
    // taken for new ones.
    entries[i].revents = shut ? POLLHUP : 0;
    hung += shut ? 1 : 0;
  }
  return hung;
}

}  // namespace

// Waits in slices of at most kWaitSliceMs and looks for sockets shut down by this process before
// each. A time-out of 120 ms with nothing happening runs as slices of about 50, 50 and 20 ms, and
// a socket shut down meanwhile is reported within about one slice.
int PollSockets(PollEntry* entries, size_t count, int timeoutMs) {
  // A negative time-out means no end and is sorted out first, since it would turn into a huge
  // number in the unsigned product. The 64-bit factor also keeps long time-outs from overflowing
  // an int.
  const uint64_t end =
      timeoutMs < 0 ? UINT64_MAX : MonotonicMicroseconds() + uint64_t{1000} * timeoutMs;
  for (;;) {
    const int hung = MarkShutDown(entries, count);
    if (hung > 0) return hung;
    const uint64_t now = MonotonicMicroseconds();
    // Whole milliseconds, rounded up; 0 is one look, as a time-out of 0 asks.
    const uint64_t leftMs = end == UINT64_MAX ? kWaitSliceMs
                            : end > now       ? (end - now + 999) / 1000
                                              : 0;
    // Rounding up matters at the end of the wait: with 300 microseconds left, (300 + 999) / 1000
    // gives 1 ms, where rounding down would give slices of 0 that spin until the end.
    const int slice = static_cast<int>(std::min<uint64_t>(leftMs, kWaitSliceMs));
    const int ready = WSAPoll(entries, static_cast<ULONG>(count), slice);
    // Anything but 0 ends the wait, an error (-1) as well as ready entries. With no time-out, end
    // is UINT64_MAX, so only such a result or a shutdown ends the loop.
    if (ready != 0 || MonotonicMicroseconds() >= end) return ready;
  }
}

uint32_t MaxDatagramSize(int socket) {
  int type = 0;
  int typeLength = sizeof type;
  if (getsockopt(Native(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                 &typeLength) != 0 ||
      type != SOCK_DGRAM)
    return 0;
  // Asked only once SO_TYPE has shown a datagram socket; a failure of either query gives 0.
  unsigned int size = 0;
  int length = sizeof size;
  if (getsockopt(Native(socket), SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&size),
                 &length) != 0)
    return 0;
  return size;
}

std::vector<in_addr> InterfaceAddresses() {
  std::vector<in_addr> list;
  ULONG room = 16 * 1024;
  std::vector<unsigned char> buffer(room);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The first call tries a 16 KB buffer. If that is too small, room comes back holding the size
  // needed and the buffer grows to it. The call below runs in both cases, and its result is the
  // one that counts: if it fails, the list is empty.
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &room) == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(room);
    // The resize may have moved the storage, so the pointer is taken anew.
    adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  }
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &room) != NO_ERROR) return list;
  for (auto* a = adapters; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (u->Address.lpSockaddr->sa_family == AF_INET)
        list.push_back(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
  }
  return list;
}

}  // namespace platform
