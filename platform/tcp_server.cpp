/*
 * Runs TCP servers with one thread per connection. The accept loop takes a connection, has
 * MakeRoom wait for a free place under the cap, and hands the socket to ConnectionRegistry::Start,
 * whose thread runs the server's body; the body calls Finish at its end, and a later ReapFinished
 * joins the thread. Threads are ended by shutting their sockets down, which makes their receives
 * return, while closing is left to the thread itself. Registry state is shared under lock_. To end
 * a server, stop the listener before calling CloseAll, as no connection may be started during it.
 */
#include "platform/tcp_server.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {
namespace {

// Pause after an accept failure that is not a stop (for instance no file
// descriptors left), so that the loop does not spin.
constexpr uint32_t kAcceptRetryMs = 10;

// A refused option does not stop the server; the socket is used without it.
void SetOption(int socket, int level, int name) {
  (void)SetSocketFlag(socket, level, name);
}

}  // namespace

bool ConnectionRegistry::Start(int socket, Body body) {
  // Held to the end of the function, so no other thread sees a half-filled entry, and the pop_back
  // on failure removes this very one.
  std::lock_guard<std::mutex> guard(lock_);
  connections_.emplace_back();
  // A std::list keeps its elements in place while others come and go, and even when they are
  // spliced into another list, so the thread may hold this pointer for its whole life.
  Connection* connection = &connections_.back();
  connection->socket = socket;
  // A new connection counts as idle from the start, so a client that connects and sends nothing
  // can be shut down to make room.
  connection->idleSinceUs = MonotonicMicroseconds();
  auto run = [this, connection, body = std::move(body)] {
    {
      // The starter holds the lock until the thread record is stored.
      std::lock_guard<std::mutex> wait(lock_);
    }
    body(*connection);
  };
  if (!StartThread(connection->thread, threadName_, std::move(run))) {
    CloseSocket(socket);
    connections_.pop_back();
    return false;
  }
  RaiseToHighestPriority(connection->thread);
  return true;
}

void ConnectionRegistry::SetMark(Connection& connection, bool mark) {
  std::lock_guard<std::mutex> guard(lock_);
  connection.mark = mark;
}

void ConnectionRegistry::SetData(Connection& connection, void* data) {
  std::lock_guard<std::mutex> guard(lock_);
  connection.data = data;
}

void ConnectionRegistry::SetRank(Connection& connection, int rank) {
  std::lock_guard<std::mutex> guard(lock_);
  connection.rank = rank;
}

void ConnectionRegistry::SetIdle(Connection& connection, bool idle) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!idle) {
    connection.idleSinceUs = 0;
  } else if (connection.idleSinceUs == 0) {
    // Only the change from busy to idle sets the time. It also wakes MakeRoom, which may have
    // found no idle connection to shut down.
    connection.idleSinceUs = MonotonicMicroseconds();
    changed_.notify_all();
  }
}

void ConnectionRegistry::Finish(Connection& connection) {
  std::lock_guard<std::mutex> guard(lock_);
  // Waking the waiter before the fields change is harmless: it needs the lock to go on, and so
  // sees the entry already marked done.
  changed_.notify_all();
  if (connection.socket >= 0) {
    ShutdownSocket(connection.socket);
    CloseSocket(connection.socket);
  }
  // From here ForEachOpen, ShutdownIf, CloseAll and MakeRoom pass the entry over, so none of them
  // touches a descriptor number that the system may have given out again.
  connection.socket = -1;
  connection.mark = false;
  connection.data = nullptr;
  connection.done = true;
}

void ConnectionRegistry::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which the iterator walks the other list.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined without the lock, so that a thread still on its way out does not hold up the others
  // that use the registry.
  for (Connection& c : finished) Join(c.thread);
}

// Each pass reaps, counts the open connections and, if the cap is reached, shuts down at most one.
// With a cap of 8 and 8 open, the best candidate is shut down, and once its thread has called
// Finish a later pass counts 7 and returns true. A cap of 0 can never be met, so the wait then
// lasts until keepGoing fails.
bool ConnectionRegistry::MakeRoom(size_t cap, const std::function<bool()>& keepGoing) {
  for (;;) {
    ReapFinished();
    if (!keepGoing()) return false;
    std::unique_lock<std::mutex> guard(lock_);
    size_t open = 0;
    Connection* oldest = nullptr;
    for (Connection& c : connections_) {
      if (c.done) continue;
      ++open;
      // Busy connections and those already shut down count as open but are not candidates. Of the
      // rest the rank decides before the time: rank 0 idle since 900 goes before rank 1 idle since
      // 100.
      if (c.socket < 0 || c.evicted || c.idleSinceUs == 0) continue;
      if (oldest == nullptr || c.rank < oldest->rank ||
          (c.rank == oldest->rank && c.idleSinceUs < oldest->idleSinceUs))
        oldest = &c;
    }
    if (open < cap) return true;
    if (oldest != nullptr) {
      // Its thread sees the end of its receive and leaves; until then it
      // still counts.
      ShutdownSocket(oldest->socket);
      // Keeps later passes from choosing it again; if the cap is still reached after the wait, the
      // next candidate goes.
      oldest->evicted = true;
    }
    // A stop is seen within the time-out.
    changed_.wait_for(guard, std::chrono::milliseconds(50));
  }
}

// The mutex is not recursive, so visit must not call SetMark, SetIdle or other methods that take
// it; it may change the entry's fields directly.
void ConnectionRegistry::ForEachOpen(const std::function<void(Connection&)>& visit) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Connection& c : connections_)
    if (c.socket >= 0 && !c.done) visit(c);
}

void ConnectionRegistry::ShutdownIf(const std::function<bool(const Connection&)>& pick) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Connection& c : connections_)
    if (c.socket >= 0 && pick(c)) ShutdownSocket(c.socket);
}

void ConnectionRegistry::CloseAll() {
  std::list<Connection> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (Connection& c : connections_)
      if (c.socket >= 0) ShutdownSocket(c.socket);
    // Splicing moves the list nodes without copying them, so the references the running threads
    // hold stay valid until they are joined.
    all.splice(all.end(), connections_);
  }
  // The threads take the lock as they end, so join without it.
  for (Connection& c : all) Join(c.thread);
}

// Returns 0 when the peer has closed its side or the socket was shut down.
long Receive(int socket, char* into, size_t room) {
  long got;
  do {
    got = SocketReceive(socket, into, room);
  } while (got < 0 && IsInterrupted(LastSocketError()));
  return got;
}

namespace {

// The stall time starts anew with each wait, so it limits a single pause and not the whole send:
// with stallMs at 5000, three pauses of 4 seconds each still succeed. A negative stallMs waits
// without limit.
long SendAllNoWait(int socket, const void* bytes, size_t count, int stallMs) {
  const char* at = static_cast<const char*>(bytes);
  size_t sent = 0;
  while (sent < count) {
    const long n = SocketSend(socket, at + sent, count - sent, kSendNoWait);
    if (n < 0 && IsInterrupted(LastSocketError())) continue;
    if (n < 0 && IsWouldBlock(LastSocketError())) {
      PollEntry room = MakePollEntry(socket, POLLOUT);
      const int ready = PollSockets(&room, 1, stallMs);
      if (ready == 0 || (ready < 0 && !IsInterrupted(LastSocketError()))) return -1;
      // Room, a hang-up or an interrupted wait all lead back to the send, which makes progress or
      // reports the actual error.
      continue;
    }
    if (n <= 0) return n;
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(sent);
}

}  // namespace

long SendAll(int socket, const void* bytes, size_t count, int stallMs) {
  // The stall time-out needs sends that return when the socket is full.
  if (!SetSendNoWait(socket, true)) return -1;
  const long result = SendAllNoWait(socket, bytes, count, stallMs);
  (void)SetSendNoWait(socket, false);
  return result;
}

long ReceiveBy(int socket, char* into, size_t room, uint64_t deadlineUs) {
#ifndef _WIN32
  // No deadline: one blocking receive, no poll before it; a shutdown ends it
  // here. Winsock keeps the poll, as its shutdown may not end a receive.
  if (deadlineUs == UINT64_MAX) return Receive(socket, into, room);
#endif
  for (;;) {
    const uint64_t now = MonotonicMicroseconds();
    // The deadline is checked before the socket, so once it has passed, data already waiting is
    // not read.
    if (now >= deadlineUs) {
      MarkSocketTimedOut();
      return -1;
    }
    // Whole milliseconds, rounded up, and never more than a minute at once.
    const uint64_t waitMs = std::min<uint64_t>((deadlineUs - now + 999) / 1000, 60000);
    PollEntry readable = MakePollEntry(socket, POLLIN);
    const int ready = PollSockets(&readable, 1, static_cast<int>(waitMs));
    if (ready < 0 && !IsInterrupted(LastSocketError())) return -1;
    if (ready > 0) return Receive(socket, into, room);
  }
}

bool TcpListener::Start(uint16_t port, int backlog, size_t cap, ConnectionRegistry& registry,
                        std::function<bool()> keepGoing, ConnectionRegistry::Body body) {
  // A running listener is left as it is: the new port, cap and body are ignored.
  if (socket_ >= 0) return true;
  const int listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  SetOption(listener, SOL_SOCKET, SO_REUSEADDR);
  SetOption(listener, IPPROTO_TCP, TCP_NODELAY);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, backlog) != 0) {
    CloseSocket(listener);
    return false;
  }
  // Both fields are set before the thread starts, because AcceptLoop reads them at once. The
  // thread keeps a reference to registry, which must therefore outlive it.
  socket_ = listener;
  stop_ = false;
  auto run = [this, cap, &registry, keepGoing = std::move(keepGoing), body = std::move(body)] {
    AcceptLoop(cap, registry, keepGoing, body);
  };
  if (!StartThread(thread_, threadName_, std::move(run))) {
    // Undoes the two fields, so that Running() is false and Start can be tried again.
    stop_ = true;
    socket_ = -1;
    CloseSocket(listener);
    return false;
  }
  return true;
}

void TcpListener::AcceptLoop(size_t cap, ConnectionRegistry& registry,
                             const std::function<bool()>& keepGoing,
                             const ConnectionRegistry::Body& body) {
  const int listener = socket_;
  while (keepGoing() && !stop_) {
    const int socket = AcceptSocket(listener);
    // Asked again after the wait: a stop makes accept fail, which must not be retried, and a
    // connection that came in at the same moment is closed, as no thread owns it yet.
    if (!keepGoing() || stop_) {
      if (socket >= 0) CloseSocket(socket);
      break;
    }
    if (socket < 0) {
      if (!IsAcceptRetry(LastSocketError())) SleepMs(kAcceptRetryMs);
      continue;
    }
    SetOption(socket, IPPROTO_TCP, TCP_NODELAY);
    // While this waits nothing more is accepted, and further clients queue in the listener's
    // backlog. The socket is not in the registry yet, so on a stop it is closed here.
    if (!registry.MakeRoom(cap, [&] { return keepGoing() && !stop_; })) {
      CloseSocket(socket);
      break;
    }
    // The result needs no check, as Start closes the socket itself when it fails.
    registry.Start(socket, body);
  }
}

void TcpListener::Stop() {
  if (socket_ < 0) return;
  // Set before the shutdown, so that the loop finds it when accept returns. Connections already
  // started go on; ending them is up to the registry.
  stop_ = true;
  ShutdownSocket(socket_);  // the pending accept returns
#ifdef _WIN32
  // Winsock's accept returns only when its socket is closed.
  CloseSocket(socket_);
  Join(thread_);
#else
  Join(thread_);
  CloseSocket(socket_);
#endif
  socket_ = -1;
}

}  // namespace platform
