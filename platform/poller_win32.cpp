/*
 * Keeps a set of sockets with a caller's tag for each and polls them through WSAPoll. entries_ and
 * tags_ run in parallel: index i in both means the same socket, so every change must touch both.
 * Add works only between Open and Close; Wait turns the polled entries into Ready records carrying
 * the tags.
 */
#include <windows.h>

#include "platform/poller.h"

namespace platform {

namespace {
constexpr size_t kUsualWatched = 16;  // room that Open makes at once
}  // namespace

bool Poller::Open() {
  if (!open_) {
    entries_.reserve(kUsualWatched);
    tags_.reserve(kUsualWatched);
    open_ = true;
  }
  return true;
}

void Poller::Close() {
  entries_.clear();
  tags_.clear();
  open_ = false;
}

bool Poller::Add(int socket, void* tag) {
  if (!open_) return false;
  for (const PollEntry& e : entries_)
    if (e.fd == static_cast<SOCKET>(static_cast<unsigned int>(socket))) return false;
  entries_.push_back(MakePollEntry(socket, POLLRDNORM));  // level-triggered, as WSAPoll is
  tags_.push_back(tag);
  return true;
}

bool Poller::WatchRoom(int socket, void* tag, bool on) {
  // Going through unsigned int stops a negative int from being sign-extended into the wider
  // SOCKET, which would break the comparison.
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(socket));
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].fd != s) continue;
    // Read interest stays on whatever `on` says; only write interest is switched.
    entries_[i].events = static_cast<short>(POLLRDNORM | (on ? POLLWRNORM : 0));
    tags_[i] = tag;
    return true;
  }
  return false;
}

void Poller::Remove(int socket) {
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(socket));
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].fd != s) continue;
    // The last entry fills the gap, so removal shifts nothing but changes the order: removing A
    // from A, B, C leaves C, B.
    entries_[i] = entries_.back();
    entries_.pop_back();
    tags_[i] = tags_.back();
    tags_.pop_back();
    return;
  }
}

int Poller::Wait(Ready* ready, int room, int timeoutMs) {
  if (entries_.empty()) {  // WSAPoll refuses an empty set: the time-out alone
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int n = PollSockets(entries_.data(), entries_.size(), timeoutMs);
  if (n < 0) Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));  // never a spin
  if (n <= 0) return 0;  // the caller looks again
  int filled = 0;
  // Sockets beyond `room` are not lost: polling is level-triggered, so a later call can still
  // report them.
  for (size_t i = 0; i < entries_.size() && filled < room; ++i) {
    const short e = entries_[i].revents;
    if (e == 0) continue;
    // An error or hang-up sets both flags, so POLLHUP alone gives true, true; POLLNVAL sets only
    // the second.
    ready[filled++] = Ready{tags_[i], (e & (POLLWRNORM | POLLERR | POLLHUP)) != 0,
                            (e & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0};
  }
  return filled;
}

}  // namespace platform
