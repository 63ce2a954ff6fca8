// The listener and its threads: one accept thread, one thread per connection
// that receives once, hands the request over and closes the connection. A
// connection whose request was answered as RTSP stays open for the client's
// next request, as RTSP clients send all their requests on one connection.
// Connection threads are recorded so that shutdown can end and join them.
// No connection is held for ever: a request must arrive whole within 10 s,
// a kept RTSP connection closes after the session time-out, and past the cap
// the connection idle the longest makes room for a new one.
#include "http/http_server.h"

#include <mutex>

#include "http/request.h"
#include "http/rtsp_sessions.h"
#include "http/stream_sender.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

using Connection = platform::ConnectionRegistry::Connection;

// Room for a burst of new connections, so that none waits for its client
// to try again while the accept loop makes room.
constexpr int kBacklog = static_cast<int>(kHttpConnectionCap);

// A connection's mark: kept open for a next RTSP request and waiting for it;
// a server stop ends such a connection.
platform::ConnectionRegistry Connections{"nrl-http-conn"};

// Start, stop and close take turns; the accept thread never takes it.
std::mutex ServerLock;
platform::TcpListener Listener{"nrl-http-accept"};

// Marks the connection as waiting for a next request, unless the server has
// stopped meanwhile; under the lock, so that a stop either sees the mark and
// shuts the socket down or is seen here.
bool WaitForNext(Connection& self) {
  std::lock_guard<std::mutex> guard(Connections.Lock());
  if (Settings.EnableHTTP.Load() == 0) return false;
  self.mark = true;
  return true;
}

void HttpConnectionThread(Connection& self) {
  const int socket = self.socket;
  {
    RtspLink link = LinkOf(socket);
    RequestFramer framer;
    bool first = true;
    bool answered = false;  // a whole request has been answered
    // The first request must be whole within its time; a connection kept
    // for RTSP waits for the next one as long as a session lives.
    uint64_t deadline = platform::MonotonicMicroseconds() + kRequestTimeoutUs;
    // Hands over the request; false when the connection ends.
    const auto handle = [&](std::string_view request) {
      Connections.SetIdle(self, false);
      const bool keep = HandleHttpRequest(request.data(), request.size(), socket, link);
      framer.Done();
      answered = true;
      // A kept connection whose session plays is the last to make room.
      Connections.SetRank(self, link.session != 0 && RtspSessionPlays(link.session)
                                    ? platform::kRankHolding
                                    : platform::kRankServed);
      return keep;
    };
    for (;;) {
      if (!first && !WaitForNext(self)) break;
      Connections.SetIdle(self, true);
      const ssize_t got = platform::ReceiveBy(socket, framer.Space(), framer.SpaceLeft(), deadline);
      if (!first) Connections.SetMark(self, false);
      first = false;
      // A client that ends its side after the one request it sent, with no
      // empty line, has that request answered.
      if (got == 0 && !answered) {
        const std::string_view last = framer.Next(true);
        if (!last.empty()) (void)handle(last);
      }
      if (got <= 0) break;
      framer.Received(static_cast<size_t>(got));

      // Every whole request held, one after the other, in order.
      bool keep = true;
      bool any = false;
      for (std::string_view request; keep && !(request = framer.Next()).empty();) {
        any = true;
        keep = handle(request);
      }
      if (!keep) break;
      if (any)
        deadline = platform::MonotonicMicroseconds() + uint64_t{kRtspSessionTimeoutS} * 1000000;
    }
  }
  Connections.Finish(self);
}

// A port that cannot be had leaves the server stopped; the next start tries
// again.
void StartServer() {
  const uint32_t port = Settings.HTTP_PORT.Load() & 0xFFFF;
  if (Listener.Start(
          static_cast<uint16_t>(port), kBacklog, kHttpConnectionCap, Connections,
          [] { return Settings.EnableHTTP.Load() != 0; }, HttpConnectionThread))
    return;
  ReportServerOff("HTTP", port, Settings.EnableXNS.Load() != 0 && Settings.XNS_PORT.Load() == port,
                  platform::LastSocketError());
}

// RTSP connections that wait for a next request end with the listener; a
// request being served is finished.
void StopServer() {
  if (!Listener.Running()) return;
  Listener.Stop();
  Connections.ShutdownIf([](const Connection& c) { return c.mark; });
}

}  // namespace

void ApplyHttpServer() {
  std::lock_guard<std::mutex> guard(ServerLock);
  if (Settings.EnableHTTP.Load() != 0 && PluginRunning())
    StartServer();
  else
    StopServer();
  Connections.ReapFinished();
}

void CloseHttpServer() {
  std::lock_guard<std::mutex> guard(ServerLock);
  StopServer();
  // No new connection can appear now. Shutting a socket down ends a blocked
  // receive; a stream ends at the sender's next pass, as EnableHTTP is clear
  // or its socket has failed.
  Connections.CloseAll();
  // No connection is left to ask for a play: the expiry thread ends last.
  CloseRtspSessions();
  // Every stream has ended with its connection.
  StopStreamSender();
}

}  // namespace nimbus
