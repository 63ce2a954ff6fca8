// XNS listener, accept loop and connection threads.
//
// Every connection thread is recorded with its socket in a registry. A
// thread that ends on its own marks its record finished and closes its
// socket under the registry lock, so nobody shuts down a reused descriptor;
// finished records are joined by the next accept, the next start or the
// close. CloseXnsServer shuts down every socket still open and joins every
// thread, so no thread runs on after the plug-in has closed.
#include "xns/xns_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/tcp_server.h"
#include "plugin/state.h"
#include "xns/xns_protocol.h"

namespace nimbus {
namespace {

using Connection = platform::ConnectionRegistry::Connection;

constexpr int kBacklog = 5;

// Serialises starts, stops and the close.
std::mutex XnsServerLock;
// Each connection's data points at its XnsConnectionState while it is served.
platform::ConnectionRegistry XnsConnections{"nrl-xns-conn"};
platform::TcpListener XnsListener{"nrl-xns-accept"};

// A send that makes no progress for this long ends the connection, so that
// a client that asks and never reads cannot hold its files.
constexpr int kSendStallMs = 10000;

// False when the client has gone or took nothing for kSendStallMs.
bool SendAll(int socket, const void* data, size_t length) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t sent = send(socket, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd room{socket, POLLOUT, 0};
    const int ready = poll(&room, 1, kSendStallMs);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

void ServeConnection(Connection& record) {
  const int socket = record.socket;
  auto owned = std::make_unique<XnsConnectionState>();
  XnsConnectionState& state = *owned;
  XnsConnections.SetData(record, &state);
  std::vector<char> received(kXnsReceiveSize + 1, 0);
  XnsReply reply;
  for (;;) {
    const ssize_t got = platform::Receive(socket, received.data(), kXnsReceiveSize);
    if (got <= 0) break;
    std::string_view text = XnsCommandText(received.data(), static_cast<size_t>(got));
    HandleXnsCommand(text, state, reply);
    XnsPiece pieces[2];
    size_t count = XnsSendPieces(reply, pieces);
    bool sent = true;
    for (size_t i = 0; i < count && sent; ++i)
      sent = SendAll(socket, pieces[i].data, pieces[i].length);
    if (!sent || !Settings.EnableXNS) break;
    std::memset(received.data(), 0, received.size());
  }
  CloseXnsFile(state);
  XnsConnections.Finish(record);  // forgets the state as well
}

void StartServer() {
  XnsConnections.ReapFinished();
  // A port that cannot be bound leaves the server stopped: no accept loop
  // would ever succeed on such a socket.
  (void)XnsListener.Start(
      static_cast<uint16_t>(Settings.XNS_PORT & 0xFFFF), kBacklog, XnsConnections,
      [] { return Settings.EnableXNS != 0; }, ServeConnection);
}

// Cuts the connections that hold the file open, so their registrations come
// back now rather than at the client's next command.
void CutOpenConnections() {
  XnsConnections.ShutdownIf([](const Connection& c) {
    return c.data != nullptr && static_cast<const XnsConnectionState*>(c.data)->fileOpen;
  });
}

}  // namespace

void ApplyXnsServer() {
  std::lock_guard<std::mutex> lock(XnsServerLock);
  if (Settings.EnableXNS) {
    if (!XnsListener.Running()) StartServer();
  } else if (XnsListener.Running()) {
    XnsListener.Stop();
    CutOpenConnections();
  }
}

void CloseXnsServer() {
  std::lock_guard<std::mutex> lock(XnsServerLock);
  XnsListener.Stop();
  // Shuts down every socket still open and joins every thread, so no thread
  // runs on after the plug-in has closed.
  XnsConnections.CloseAll();
}

}  // namespace nimbus
