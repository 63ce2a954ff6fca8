// Sockets that wait for room to write: add one when a send finds it full,
// wait, and remove it once it has room. Kept minimal, so that the Windows
// build can do the same with WSAPoll.
#pragma once

#ifdef _WIN32
#include <vector>

#include "platform/socket.h"
#endif

namespace platform {

class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller() { Close(); }

  // False when the system gives no poller.
  bool Open();
  void Close();
  // Watches the socket until Remove; its tag comes back from Wait.
  bool Add(int socket, void* tag);
  void Remove(int socket);
  // Waits at most timeoutMs for watched sockets that have room to write, or
  // have failed (a send then tells). Fills up to room tags and returns their
  // number: 0 after the time-out.
  int WaitWritable(void** tags, int room, int timeoutMs);

 private:
#ifdef _WIN32
  // WSAPoll has no kernel object: the watched sockets, and their tags.
  bool open_ = false;
  std::vector<PollEntry> entries_;
  std::vector<void*> tags_;
#else
  int handle_ = -1;
#endif
};

}  // namespace platform
