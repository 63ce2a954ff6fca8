#include "platform/poller.h"

#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace platform {

bool Poller::Open() {
  if (handle_ < 0) handle_ = epoll_create1(EPOLL_CLOEXEC);
  return handle_ >= 0;
}

void Poller::Close() {
  if (handle_ >= 0) close(handle_);
  handle_ = -1;
}

namespace {
constexpr uint32_t kInput = EPOLLIN | EPOLLRDHUP;  // level-triggered
}  // namespace

bool Poller::Add(int socket, void* tag) {
  epoll_event event{};
  event.events = kInput;
  event.data.ptr = tag;
  return epoll_ctl(handle_, EPOLL_CTL_ADD, socket, &event) == 0;
}

bool Poller::WatchRoom(int socket, void* tag, bool on) {
  epoll_event event{};
  event.events = kInput | (on ? uint32_t{EPOLLOUT} : 0u);  // reported while it has room
  event.data.ptr = tag;
  return epoll_ctl(handle_, EPOLL_CTL_MOD, socket, &event) == 0;
}

void Poller::Remove(int socket) {
  (void)epoll_ctl(handle_, EPOLL_CTL_DEL, socket, nullptr);
}

int Poller::Wait(Ready* ready, int room, int timeoutMs) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  if (handle_ < 0) {  // no poller: the time-out alone
    (void)poll(nullptr, 0, timeoutMs);
    return 0;
  }
  const int n = epoll_wait(handle_, events, room < kBatch ? room : kBatch, timeoutMs);
  if (n <= 0) return 0;  // a time-out, or a signal: the caller looks again
  for (int i = 0; i < n; ++i) {
    const uint32_t e = events[i].events;
    ready[i] = Ready{events[i].data.ptr, (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0,
                     (e & (kInput | EPOLLERR | EPOLLHUP)) != 0};
  }
  return n;
}

}  // namespace platform
