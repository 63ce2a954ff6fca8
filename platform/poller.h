// Sockets watched for their peer going (a hang-up, an error, or input, which
// includes the end of input), and, while asked, for room to write: a send
// that finds one full watches for room until it has some. Kept minimal, so
// that the Windows build can do the same with WSAPoll.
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
  // What Wait reports of one watched socket.
  struct Ready {
    void* tag;
    bool room;   // room to write (asked for), or failed: a send then tells
    bool input;  // input, the end of input, a hang-up or an error: a receive tells
  };

  // Watches the socket for input until Remove; its tag comes back from Wait.
  bool Add(int socket, void* tag);
  // Watches an added socket for room to write too, or no longer.
  bool WatchRoom(int socket, void* tag, bool on);
  void Remove(int socket);
  // Waits at most timeoutMs for watched sockets with something to report.
  // Fills up to room entries and returns their number: 0 after the time-out.
  int Wait(Ready* ready, int room, int timeoutMs);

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
