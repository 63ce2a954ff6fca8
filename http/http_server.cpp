// The listener and its threads: one accept thread, one thread per connection
// that receives once, hands the request over and closes the connection. A
// connection whose request was answered as RTSP stays open for the client's
// next request, as RTSP clients send all their requests on one connection.
// Connection threads are recorded so that shutdown can end and join them.
#include "http/http_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "http/request.h"
#include "platform/thread.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr size_t kReceiveRoom = 4096;
constexpr int kBacklog = 10;
// Pause after an accept failure that is not a stop (for instance no file
// descriptors left), so that the loop does not spin.
constexpr uint32_t kAcceptRetryMs = 10;

struct Connection {
  int socket = -1;  // -1 once the thread has closed it
  platform::Thread thread;
  bool done = false;  // the thread has finished its work and only returns
  // Kept open for a next RTSP request and waiting for it; a server stop
  // ends such a connection.
  bool waiting = false;
};

// Guards Connections and each entry's socket and done flag.
std::mutex RegistryLock;
std::list<Connection> Connections;

// Start, stop and close take turns; the accept thread never takes it.
std::mutex ServerLock;
int HttpListenSocket = -1;
platform::Thread AcceptThread;
std::atomic<bool> AcceptStop{false};

void SetOption(int socket, int level, int name) {
  const int one = 1;
  (void)setsockopt(socket, level, name, &one, sizeof one);
}

// Joins the threads that have ended on their own.
void ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> guard(RegistryLock);
    for (auto it = Connections.begin(); it != Connections.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), Connections, it);
      it = next;
    }
  }
  for (Connection& c : finished) platform::Join(c.thread);
}

ssize_t Receive(int socket, char* into, size_t room) {
  ssize_t got;
  do {
    got = recv(socket, into, room, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Marks the connection as waiting for a next request, unless the server has
// stopped meanwhile; under the lock, so that a stop either sees the mark and
// shuts the socket down or is seen here.
bool WaitForNext(Connection* self) {
  std::lock_guard<std::mutex> guard(RegistryLock);
  if (Settings.EnableHTTP == 0) return false;
  self->waiting = true;
  return true;
}

void HttpConnectionThread(Connection* self, int socket) {
  {
    std::unique_ptr<char[]> buffer(new char[kReceiveRoom + 1]());
    size_t held = 0;  // received and not yet handled
    bool first = true;
    for (;;) {
      if (!first && !WaitForNext(self)) break;
      const ssize_t got = Receive(socket, buffer.get() + held, kReceiveRoom - held);
      if (!first) {
        std::lock_guard<std::mutex> guard(RegistryLock);
        self->waiting = false;
      }
      first = false;
      if (got <= 0) break;
      held += static_cast<size_t>(got);
      buffer[held] = '\0';

      bool keep = true;
      size_t length;
      while (keep && held > 0 && (length = NextRequestLength({buffer.get(), held}, kReceiveRoom)) > 0) {
        // The request is terminated after its own bytes while it is handled.
        const char after = buffer[length];
        buffer[length] = '\0';
        keep = HandleHttpRequest(buffer.get(), length, socket);
        buffer[length] = after;
        held -= length;
        std::memmove(buffer.get(), buffer.get() + length, held);
        buffer[held] = '\0';
      }
      if (!keep) break;
    }
  }
  // Under the lock, so that shutdown never meets a closed (or reused)
  // descriptor number.
  std::lock_guard<std::mutex> guard(RegistryLock);
  shutdown(socket, SHUT_RDWR);
  close(socket);
  self->socket = -1;
  self->waiting = false;
  self->done = true;
}

void HttpAcceptThread(int listener) {
  while (Settings.EnableHTTP != 0 && !AcceptStop) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Settings.EnableHTTP == 0 || AcceptStop) {
      if (socket >= 0) close(socket);
      break;
    }
    if (socket < 0) {
      if (errno != EINTR && errno != ECONNABORTED) platform::SleepMs(kAcceptRetryMs);
      continue;
    }
    SetOption(socket, IPPROTO_TCP, TCP_NODELAY);
    ReapFinished();

    std::lock_guard<std::mutex> guard(RegistryLock);
    Connections.emplace_back();
    Connection* connection = &Connections.back();
    connection->socket = socket;
    if (platform::StartThread(connection->thread,
                              [connection, socket] { HttpConnectionThread(connection, socket); })) {
      platform::RaiseToHighestPriority(connection->thread);
    } else {
      close(socket);
      Connections.pop_back();
    }
  }
}

void StartServer() {
  if (HttpListenSocket >= 0) return;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  SetOption(listener, SOL_SOCKET, SO_REUSEADDR);
  SetOption(listener, IPPROTO_TCP, TCP_NODELAY);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(Settings.HTTP_PORT & 0xFFFF));
  // A port that cannot be had leaves the server stopped; the next start
  // tries again.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kBacklog) != 0) {
    close(listener);
    return;
  }
  AcceptStop = false;
  if (!platform::StartThread(AcceptThread, [listener] { HttpAcceptThread(listener); })) {
    close(listener);
    return;
  }
  HttpListenSocket = listener;
}

// Ends the accept loop; the descriptor is closed only after the thread has
// left accept, so its number cannot be reused under it. RTSP connections
// that wait for a next request end as well; a request being served is
// finished.
void StopServer() {
  if (HttpListenSocket < 0) return;
  AcceptStop = true;
  shutdown(HttpListenSocket, SHUT_RDWR);
  platform::Join(AcceptThread);
  close(HttpListenSocket);
  HttpListenSocket = -1;
  std::lock_guard<std::mutex> guard(RegistryLock);
  for (Connection& c : Connections)
    if (c.waiting && c.socket >= 0) shutdown(c.socket, SHUT_RDWR);
}

}  // namespace

void ApplyHttpServer() {
  std::lock_guard<std::mutex> guard(ServerLock);
  if (Settings.EnableHTTP != 0)
    StartServer();
  else
    StopServer();
  ReapFinished();
}

void CloseHttpServer() {
  std::lock_guard<std::mutex> guard(ServerLock);
  StopServer();
  // No new connection can appear now. Shutting a socket down ends a blocked
  // receive or send; a stream then ends after its current wait for a pack.
  std::list<Connection> all;
  {
    std::lock_guard<std::mutex> registry(RegistryLock);
    for (Connection& c : Connections)
      if (c.socket >= 0) shutdown(c.socket, SHUT_RDWR);
    all.splice(all.end(), Connections);
  }
  for (Connection& c : all) platform::Join(c.thread);
}

}  // namespace nimbus
