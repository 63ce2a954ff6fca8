/* The floor of XNS reading: the least a server can do to answer readers
 * that send one READ at a time, each answered with at most one pack. One
 * thread reads the program stream and paces its packs by their SCR, as the
 * host plays them; it only publishes where each pack lies in the file. Each
 * command is taken with one recv and answered with one send: the 32-byte
 * reply line and the next pack straight from the file, gathered, no copy. A
 * READ that finds no new pack looks again every 10 ms, as the host's do, and
 * is answered "0 OK" after 500 ms. No ring of copies, no locks, no registry,
 * no other time-outs.
 *
 * With "threads" every connection has a thread of its own that blocks in
 * recv, the host's design; the threads take the host's priority (SCHED_RR
 * at its maximum, where that is allowed). With "events" one thread serves
 * every connection from one epoll set, so that READs that arrive together
 * cost one wake-up. Runs until killed.
 *
 *   xns_floor PORT FILE threads|events
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "paced_file.h"

enum { kRing = 4096, kLine = 32, kLookMs = 10, kWaitMs = 500, kMaxReaders = 64 };

static const uint8_t* file;
/* Where each published pack lies in the file, by sequence number. */
static struct { _Atomic size_t at, length; } ring[kRing];
static _Atomic uint64_t published;

static void pad_line(char* line, const char* text) {
  size_t n = strlen(text);
  if (n > kLine) n = kLine;
  memcpy(line, text, n);
  memset(line + n, ' ', kLine - n);
}

static uint64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

struct reader {
  int fd;
  uint64_t next;     /* sequence number of the next pack it gets */
  int waiting;       /* a READ waits for a pack */
  uint64_t deadline; /* of that READ, in monotonic milliseconds */
};

static void send_line(int fd, const char* text) {
  char line[kLine];
  pad_line(line, text);
  send(fd, line, kLine, MSG_NOSIGNAL);
}

/* Sends the next pack with its line; 0 when there is none yet. */
static int send_pack(struct reader* r) {
  const uint64_t head = atomic_load(&published);
  if (head == r->next) return 0;
  if (head - r->next > kRing / 2) r->next = head - 1; /* lapped: the newest */
  const size_t at = atomic_load(&ring[r->next % kRing].at);
  const size_t length = atomic_load(&ring[r->next % kRing].length);
  ++r->next;
  char text[kLine + 1], line[kLine];
  snprintf(text, sizeof text, "%zu OK", length);
  pad_line(line, text);
  struct iovec iov[2] = {{line, kLine}, {(void*)(file + at), length}};
  struct msghdr m = {.msg_iov = iov, .msg_iovlen = 2};
  sendmsg(r->fd, &m, MSG_NOSIGNAL);
  return 1;
}

/* Answers one command, or leaves its READ waiting; -1 when the peer has gone. */
static int take_command(struct reader* r) {
  char request[4096];
  const ssize_t got = recv(r->fd, request, sizeof request, 0);
  if (got <= 0) return -1;
  if (got >= 4 && memcmp(request, "OPEN", 4) == 0) {
    r->next = atomic_load(&published);
    send_line(r->fd, "2147483647 OK");
  } else if (got >= 4 && memcmp(request, "READ", 4) == 0) {
    r->waiting = !send_pack(r);
    r->deadline = now_ms() + kWaitMs;
  } else {
    send(r->fd, "HELLO XBOX!", 11, MSG_NOSIGNAL);
  }
  return 0;
}

/* A waiting READ: its pack if one has come, "0 OK" once its time is up. */
static void look_again(struct reader* r) {
  if (send_pack(r)) {
    r->waiting = 0;
  } else if (now_ms() >= r->deadline) {
    send_line(r->fd, "0 OK");
    r->waiting = 0;
  }
}

static void* connection(void* arg) {
  struct reader r = {.fd = (int)(intptr_t)arg};
  while (take_command(&r) == 0) {
    while (r.waiting) {
      const struct timespec look = {0, kLookMs * 1000000L};
      nanosleep(&look, NULL);
      look_again(&r);
    }
  }
  close(r.fd);
  return NULL;
}

static void accept_threads(int listener) {
  const int on = 1;
  for (;;) {
    const int c = accept4(listener, NULL, NULL, 0);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    if (pthread_create(&thread, NULL, connection, (void*)(intptr_t)c) != 0) {
      close(c);
      continue;
    }
    struct sched_param param = {.sched_priority = sched_get_priority_max(SCHED_RR)};
    pthread_setschedparam(thread, SCHED_RR, &param);
    pthread_detach(thread);
  }
}

static void serve_events(int listener) {
  static struct reader readers[kMaxReaders];
  int count = 0;
  const int on = 1;
  const int set = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(set, EPOLL_CTL_ADD, listener, &event);
  for (;;) {
    int waiting = 0;
    for (int i = 0; i < count; ++i) waiting |= readers[i].waiting;
    struct epoll_event ready[kMaxReaders + 1];
    const int n = epoll_wait(set, ready, kMaxReaders + 1, waiting ? kLookMs : -1);
    for (int i = 0; i < count; ++i)
      if (readers[i].waiting) look_again(&readers[i]);
    for (int i = 0; i < n; ++i) {
      struct reader* r = ready[i].data.ptr;
      if (r == NULL) {
        const int c = accept4(listener, NULL, NULL, 0);
        if (c < 0) continue;
        if (count == kMaxReaders) {
          close(c);
          continue;
        }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        readers[count] = (struct reader){.fd = c};
        event.data.ptr = &readers[count++];
        epoll_ctl(set, EPOLL_CTL_ADD, c, &event);
      } else if (take_command(r) < 0) {
        /* Gone: the reader's slot stays, closed and idle. */
        epoll_ctl(set, EPOLL_CTL_DEL, r->fd, NULL);
        close(r->fd);
      }
    }
  }
}

static int events;

static void* serve(void* arg) {
  if (events)
    serve_events((int)(intptr_t)arg);
  else
    accept_threads((int)(intptr_t)arg);
  return NULL;
}

/* Publishes where the pack lies, for the readers. */
static void publish(void* ctx, size_t at, size_t end, uint64_t due_us) {
  (void)ctx;
  (void)due_us;
  const uint64_t sequence = atomic_load(&published);
  atomic_store(&ring[sequence % kRing].at, at);
  atomic_store(&ring[sequence % kRing].length, end - at);
  atomic_store(&published, sequence + 1);
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "threads") != 0 && strcmp(argv[3], "events") != 0)) {
    fprintf(stderr, "usage: xns_floor PORT FILE threads|events\n");
    return 2;
  }
  size_t size;
  file = map_file(argv[2], &size);
  if (file == NULL) return 1;
  const int listener = listen_on(0, atoi(argv[1]), INADDR_ANY);
  if (listener < 0) return 1;
  events = strcmp(argv[3], "events") == 0;
  pthread_t server;
  pthread_create(&server, NULL, serve, (void*)(intptr_t)listener);
  play_paced(file, size, publish, NULL, NULL);
}
