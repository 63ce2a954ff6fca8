// TCP servers: a listening socket with its accept thread, and a registry of
// connection threads that can be ended and joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "platform/thread.h"

namespace platform {

// The ranks servers give their connections: what an idle one holds. Those
// that never sent a whole request make room first, those that hold
// something (a playing session, an open file) last.
enum ConnectionRank : int { kRankNoRequest = 0, kRankServed = 1, kRankHolding = 2 };

class ConnectionRegistry {
 public:
  struct Connection {
    int socket = -1;  // -1 once the thread has closed it
    Thread thread;
    bool done = false;  // the thread has finished its work and only returns
    // Monotonic microseconds since the connection has waited for a request
    // (or the rest of one); 0 while it serves one.
    uint64_t idleSinceUs = 0;
    bool evicted = false;  // shut down to make room for a newer connection
    // The order in which idle connections make room: the lowest rank first,
    // the one idle longest within a rank. 0 until the server says more.
    int rank = 0;
    // Free for the server, guarded by the registry lock.
    bool mark = false;
    void* data = nullptr;
  };
  using Body = std::function<void(Connection&)>;

  // Every connection thread carries threadName (a literal; at most 15 characters).
  explicit ConnectionRegistry(const char* threadName) : threadName_(threadName) {}

  // Guards the list and each entry's socket, done, mark and data.
  std::mutex& Lock() { return lock_; }

  // Sets a connection's mark or data under the lock.
  void SetMark(Connection& connection, bool mark);
  void SetData(Connection& connection, void* data);
  void SetRank(Connection& connection, int rank);
  // Idle: waiting for a request. The first call keeps its time, so a request
  // that arrives in pieces stays as old as its connection's wait.
  void SetIdle(Connection& connection, bool idle);
  // Records the connection and runs body on its own thread at the highest
  // priority; the body starts only once the record is complete. On failure
  // the socket is closed.
  bool Start(int socket, Body body);
  // For the thread itself at its end: shuts down and closes its socket under
  // the lock, so nobody shuts down a reused descriptor, and marks it done.
  void Finish(Connection& connection);
  // Joins the threads that have ended on their own.
  void ReapFinished();
  // Waits until fewer than cap connections are open, shutting down an idle
  // one whenever the cap is reached (the lowest rank, then the one idle the
  // longest), so that a new client always gets in; with none idle it waits
  // for one to end or become idle. False when keepGoing stops holding
  // meanwhile.
  bool MakeRoom(size_t cap, const std::function<bool()>& keepGoing);
  // Calls visit on every open connection, under the lock.
  void ForEachOpen(const std::function<void(Connection&)>& visit);
  // Shuts down the open sockets that pick chooses, under the lock.
  void ShutdownIf(const std::function<bool(const Connection&)>& pick);
  // Shuts down every open socket and joins every thread. No connection may
  // be started meanwhile.
  void CloseAll();

 private:
  const char* threadName_;
  std::mutex lock_;
  std::condition_variable changed_;  // a connection ended or became idle
  std::list<Connection> connections_;
};

// Receives once, again after an interruption by a signal.
long Receive(int socket, char* into, size_t room);
// Sends all bytes, again after a signal or a partial send. Returns the bytes
// sent, or the failing send's result (0 or less); -1 when the socket took
// nothing for stallMs. Never raises SIGPIPE.
long SendAll(int socket, const void* bytes, size_t count, int stallMs);
// The same, giving up at a monotonic deadline (microseconds): -1 with the
// system's time-out error (ETIMEDOUT, WSAETIMEDOUT) then. UINT64_MAX is no
// deadline; a shutdown of the socket still ends the wait.
long ReceiveBy(int socket, char* into, size_t room, uint64_t deadlineUs);

// A listening socket on INADDR_ANY:port and the thread that accepts on it.
class TcpListener {
 public:
  // The accept thread carries threadName (a literal; at most 15 characters).
  explicit TcpListener(const char* threadName) : threadName_(threadName) {}

  // Opens the port and starts accepting while keepGoing holds, each
  // connection started in registry with body, at most cap of them at once
  // (see MakeRoom). A port that cannot be had leaves the listener stopped;
  // false then.
  bool Start(uint16_t port, int backlog, size_t cap, ConnectionRegistry& registry,
             std::function<bool()> keepGoing, ConnectionRegistry::Body body);
  // Ends the accept loop; the descriptor is closed only after the thread has
  // left accept, so its number cannot be reused under it.
  void Stop();
  bool Running() const { return socket_ >= 0; }

 private:
  void AcceptLoop(size_t cap, ConnectionRegistry& registry, const std::function<bool()>& keepGoing,
                  const ConnectionRegistry::Body& body);

  const char* threadName_;
  int socket_ = -1;
  Thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace platform
