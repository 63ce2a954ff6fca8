// XNS listener, accept loop and connection threads.
//
// Every connection thread is recorded with its socket in a registry. A
// thread that ends on its own marks its record finished and closes its
// socket under the registry lock, so nobody shuts down a reused descriptor;
// finished records are joined by the next accept, the next start or the
// close. CloseXnsServer shuts down every socket still open and joins every
// thread, so no thread runs on after the plug-in has closed.
#include "xns/xns_server.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "plugin/state.h"
#include "stream/consumer.h"
#include "xns/xns_protocol.h"

namespace nimbus {
namespace {

using Connection = platform::ConnectionRegistry::Connection;

// Room for a burst of new connections, so that none waits for its client
// to try again while the accept loop makes room.
constexpr int kBacklog = static_cast<int>(kXnsConnectionCap);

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
  return platform::SendAll(socket, data, length, kSendStallMs) == static_cast<long>(length);
}

void ServeConnection(Connection& record) {
  const int socket = record.socket;
  auto owned = std::make_unique<XnsConnectionState>();
  XnsConnectionState& state = *owned;
  XnsConnections.SetData(record, &state);
  std::vector<char> received(kXnsReceiveSize + 1, 0);
  XnsReply reply;
  // The first command must come within its time; later ones may wait, as
  // players keep the connection between commands. Past the cap, the
  // connection idle the longest makes room for a new one.
  uint64_t deadline = platform::MonotonicMicroseconds() + kRequestTimeoutUs;
  state.lastCommandUs = platform::MonotonicMicroseconds();
  for (;;) {
    XnsConnections.SetIdle(record, true);
    const ssize_t got = platform::ReceiveBy(socket, received.data(), kXnsReceiveSize, deadline);
    XnsConnections.SetIdle(record, false);
    if (got <= 0) break;
    deadline = UINT64_MAX;
    std::string_view text = XnsCommandText(received.data(), static_cast<size_t>(got));
    HandleXnsCommand(text, state, reply);
    XnsPiece pieces[2];
    size_t count = XnsSendPieces(reply, pieces);
    bool sent = true;
    for (size_t i = 0; i < count && sent; ++i)
      sent = SendAll(socket, pieces[i].data, pieces[i].length);
    state.lastCommandUs = platform::MonotonicMicroseconds();
    // One that holds the file open is the last to make room.
    XnsConnections.SetRank(record, state.fileOpen ? platform::kRankHolding : platform::kRankServed);
    if (!sent || !Settings.EnableXNS.Load()) break;
    // Only these bytes were written, so the buffer is all zero again.
    std::memset(received.data(), 0, static_cast<size_t>(got));
  }
  CloseXnsFile(state);
  XnsConnections.Finish(record);  // forgets the state as well
}

void StartServer() {
  XnsConnections.ReapFinished();
  // A port that cannot be bound leaves the server stopped: no accept loop
  // would ever succeed on such a socket.
  const uint32_t port = Settings.XNS_PORT.Load() & 0xFFFF;
  if (XnsListener.Start(
          static_cast<uint16_t>(port), kBacklog, kXnsConnectionCap, XnsConnections,
          [] { return Settings.EnableXNS.Load() != 0; }, ServeConnection))
    return;
  ReportServerOff("XNS", port, Settings.EnableHTTP.Load() != 0 && Settings.HTTP_PORT.Load() == port,
                  platform::LastSocketError());
}

// Cuts the connections that hold the file open, so their registrations come
// back now rather than at the client's next command.
void CutOpenConnections() {
  XnsConnections.ShutdownIf([](const Connection& c) {
    return c.data != nullptr && static_cast<const XnsConnectionState*>(c.data)->fileOpen;
  });
}

}  // namespace

bool ReclaimIdleXnsFile() {
  const uint64_t now = platform::MonotonicMicroseconds();
  const auto idle = [now](const Connection& c) {
    const auto* state = static_cast<const XnsConnectionState*>(c.data);
    // A command may end after now was read: its time is then past now.
    return state != nullptr && state->fileOpen && state->lastCommandUs + kXnsIdleFileUs <= now;
  };
  // The one silent the longest, then its file closed if it is still that
  // idle; only states of live entries are touched, under the registry's
  // lock. The connection is between commands, so nothing of its file is in
  // use.
  const void* idlest = nullptr;
  uint64_t since = UINT64_MAX;
  XnsConnections.ForEachOpen([&](Connection& c) {
    if (!idle(c)) return;
    const uint64_t last = static_cast<const XnsConnectionState*>(c.data)->lastCommandUs;
    if (last < since) {
      since = last;
      idlest = c.data;
    }
  });
  bool reclaimed = false;
  XnsConnections.ForEachOpen([&](Connection& c) {
    if (c.data != idlest || !idle(c)) return;
    reclaimed = static_cast<XnsConnectionState*>(c.data)->fileOpen.exchange(false);
    c.rank = platform::kRankServed;
  });
  // Its registration goes back outside the registry's lock, a leaf.
  if (reclaimed) UnregisterConsumer(XnsOpenCount);
  return reclaimed;
}

void ApplyXnsServer() {
  std::lock_guard<std::mutex> lock(XnsServerLock);
  if (Settings.EnableXNS.Load() && PluginRunning()) {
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
