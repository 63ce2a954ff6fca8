/*
 * Runs the headless main loop on POSIX by turning stop signals and posted events into bytes in a
 * pipe. OpenEvents must come first, since events are written to and read from that pipe. The loop
 * sleeps in poll until the pipe or standard input has something, and passes it on to the hooks.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/app/console.h"

namespace dvbcore {
namespace {

int WakePipe[2] = {-1, -1};

void OnSignal(int) {
  PostEvent('S');
}

}  // namespace

std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.find_last_of('/'));
}

bool OpenEvents() {
  // Non-blocking, so a signal handler cannot hang on a full pipe and TakeEvents returns at once on
  // an empty one.
  return pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void PostEvent(char event) {
  (void)!write(WakePipe[1], &event, 1);
}

void CatchStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int EventSource() {
  return WakePipe[0];
}

std::string TakeEvents() {
  char events[64];
  const ssize_t n = read(WakePipe[0], events, sizeof events);
  return n > 0 ? std::string(events, static_cast<size_t>(n)) : std::string();
}

void RunHeadlessLoop(const ConsoleHooks& hooks) {
  bool inputOpen = true;
  while (!hooks.done()) {
    // poll skips a negative descriptor, so standard input is no longer watched after its end.
    pollfd fds[2] = {{WakePipe[0], POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN)
      for (char e : TakeEvents())
        if (!hooks.done()) hooks.event(e);
    if (!hooks.done() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char data[4096];
      const ssize_t n = read(0, data, sizeof data);
      if (n <= 0) inputOpen = false;
      hooks.input(data, n);
    }
  }
}

void ServeBriefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace dvbcore
