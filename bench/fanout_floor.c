/* The floors of the fan-out: the least a server can do in each of three
 * designs. One thread reads the program stream and paces its packs by their
 * SCR. With "one" it sends every pack to every connected client itself: no
 * hand-over, no copies, no other threads. With "threads" every client has a
 * thread of its own that is woken for each pack and sends it, as in a
 * thread-per-connection server; still no copies and no acknowledgements.
 * With "batch" the pacing thread also sends, every 10 ms, all that each
 * client has pending in one writev straight from the file: the design of the
 * host's stream sender, without its ring. Clients get TCP_NODELAY, as the
 * host gives them. Runs until killed.
 *
 *   fanout_floor PORT FILE one|threads|batch
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "paced_file.h"

enum { kMaxClients = 16, kRing = 64 };

static const uint8_t* file;
/* The packs handed to the client threads, by sequence number. */
static struct { size_t at, length; } ring[kRing];
static _Atomic uint32_t published;

static void* client_thread(void* arg) {
  const int fd = (int)(intptr_t)arg;
  uint32_t seen = atomic_load(&published);
  for (;;) {
    const uint32_t now = atomic_load(&published);
    if (now == seen) {
      syscall(SYS_futex, &published, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
      continue;
    }
    seen = now;
    const size_t at = ring[now % kRing].at, length = ring[now % kRing].length;
    if (send(fd, file + at, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
  }
  close(fd);
  return NULL;
}

/* The pacing thread's own. */
static struct {
  int threaded, batched;
  int listener;
  size_t size;
  int clients[kMaxClients];
  size_t sent_to[kMaxClients]; /* batch: the file offset each client has */
  int count;
  uint64_t next_batch_us;
} F;

static const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";

/* New clients: the request is not read, the header goes at once. */
static void accept_clients(size_t at) {
  const int on = 1;
  int c;
  while (F.count < kMaxClients && (c = accept4(F.listener, NULL, NULL, 0)) >= 0) {
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    send(c, kHeader, sizeof kHeader - 1, MSG_NOSIGNAL);
    F.sent_to[F.count] = at;
    if (F.threaded) {
      pthread_t thread;
      pthread_create(&thread, NULL, client_thread, (void*)(intptr_t)c);
      pthread_detach(thread);
      continue;
    }
    F.clients[F.count++] = c;
  }
}

static void drop_client(int i) {
  close(F.clients[i]);
  F.sent_to[i] = F.sent_to[F.count - 1];
  F.clients[i] = F.clients[--F.count];
}

/* Every 10 ms, all that is pending, up to this pack, in one writev of at
 * most 64 pieces; the offsets keep to whole packs of the file, so a piece is
 * one pack. */
static void send_batches(size_t end, uint64_t due_us) {
  if (due_us < F.next_batch_us) return;
  for (int i = 0; i < F.count; ++i) {
    struct iovec iov[64];
    int n = 0;
    size_t p = F.sent_to[i];
    while (n < 64 && p < end) {
      size_t q = pack_end(file, F.size, p);
      if (q > end) q = end;
      iov[n].iov_base = (void*)(file + p);
      iov[n].iov_len = q - p;
      ++n;
      p = q;
    }
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = (size_t)n};
    if (sendmsg(F.clients[i], &m, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
      drop_client(i--);
      continue;
    }
    /* What a full socket did not take is dropped, whole packs. */
    F.sent_to[i] = p;
  }
  F.next_batch_us = due_us + 10000;
}

static void fan_out(void* ctx, size_t at, size_t end, uint64_t due_us) {
  (void)ctx;
  accept_clients(at);
  if (F.threaded) {
    const uint32_t next = atomic_load(&published) + 1;
    ring[next % kRing].at = at;
    ring[next % kRing].length = end - at;
    atomic_store(&published, next);
    syscall(SYS_futex, &published, FUTEX_WAKE_PRIVATE, kMaxClients, NULL, NULL, 0);
  }
  if (F.batched) {
    send_batches(end, due_us);
    return;
  }
  for (int i = 0; i < F.count; ++i)
    if (send(F.clients[i], file + at, end - at, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
      drop_client(i--);
}

static void looped(void* ctx) {
  (void)ctx;
  for (int i = 0; i < F.count; ++i) F.sent_to[i] = 0; /* the file starts again */
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "one") != 0 && strcmp(argv[3], "threads") != 0 &&
                    strcmp(argv[3], "batch") != 0)) {
    fprintf(stderr, "usage: fanout_floor PORT FILE one|threads|batch\n");
    return 2;
  }
  F.threaded = strcmp(argv[3], "threads") == 0;
  F.batched = strcmp(argv[3], "batch") == 0;
  file = map_file(argv[2], &F.size);
  if (file == NULL) return 1;
  F.listener = listen_on(SOCK_NONBLOCK, atoi(argv[1]), INADDR_LOOPBACK);
  if (F.listener < 0) return 1;
  play_paced(file, F.size, fan_out, looped, NULL);
}
