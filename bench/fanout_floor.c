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
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "paced_file.h"

enum { kMaxClients = 16, kRing = 64 };

static const uint8_t* file;
/* The packs handed to the client threads, by sequence number. */
static struct {
  size_t at, length;
} ring[kRing];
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

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "one") != 0 && strcmp(argv[3], "threads") != 0 &&
                    strcmp(argv[3], "batch") != 0)) {
    fprintf(stderr, "usage: fanout_floor PORT FILE one|threads|batch\n");
    return 2;
  }
  const int threaded = strcmp(argv[3], "threads") == 0;
  const int batched = strcmp(argv[3], "batch") == 0;
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[2]);
    return 1;
  }
  file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (file == MAP_FAILED) return 1;
  const size_t size = (size_t)st.st_size;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 16) != 0) {
    perror("listen");
    return 1;
  }
  int clients[kMaxClients];
  size_t sent_to[kMaxClients]; /* batch: the file offset each client has */
  int count = 0;
  uint64_t next_batch_us = 0;
  static const char header[] = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t played_us = 0; /* stream time of the loops before this one */
  for (;;) {
    uint64_t first = 0, last = 0;
    size_t at = 0;
    while (at < size && is_pack(file + at, size - at)) {
      const size_t end = pack_end(file, size, at);
      const uint64_t scr = scr_of(file + at);
      if (at == 0) first = scr;
      last = scr;
      sleep_until(&start, played_us + (scr - first) * 100 / 9);
      /* New clients: the request is not read, the header goes at once. */
      int c;
      while (count < kMaxClients && (c = accept4(listener, NULL, NULL, 0)) >= 0) {
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        send(c, header, sizeof header - 1, MSG_NOSIGNAL);
        sent_to[count] = at;
        if (threaded) {
          pthread_t thread;
          pthread_create(&thread, NULL, client_thread, (void*)(intptr_t)c);
          pthread_detach(thread);
          continue;
        }
        clients[count++] = c;
      }
      if (threaded) {
        const uint32_t next = atomic_load(&published) + 1;
        ring[next % kRing].at = at;
        ring[next % kRing].length = end - at;
        atomic_store(&published, next);
        syscall(SYS_futex, &published, FUTEX_WAKE_PRIVATE, kMaxClients, NULL, NULL, 0);
      }
      if (batched) {
        /* Every 10 ms, all that is pending, up to this pack, in one writev
         * of at most 64 pieces; the offsets keep to whole packs of the
         * file, so a piece is one pack. */
        const uint64_t now_us = played_us + (scr - first) * 100 / 9;
        if (now_us >= next_batch_us) {
          for (int i = 0; i < count; ++i) {
            struct iovec iov[64];
            int n = 0;
            size_t p = sent_to[i];
            while (n < 64 && p < end) {
              size_t q = p + 14 + (file[p + 13] & 7);
              while (q + 4 <= size && !is_pack(file + q, size - q)) ++q;
              if (q + 4 > size) q = size;
              if (q > end) q = end;
              iov[n].iov_base = (void*)(file + p);
              iov[n].iov_len = q - p;
              ++n;
              p = q;
            }
            struct msghdr m = {.msg_iov = iov, .msg_iovlen = (size_t)n};
            const ssize_t w = sendmsg(clients[i], &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN) {
              close(clients[i]);
              sent_to[i] = sent_to[count - 1];
              clients[i--] = clients[--count];
              continue;
            }
            /* What a full socket did not take is dropped, whole packs. */
            sent_to[i] = p;
          }
          next_batch_us = now_us + 10000;
        }
        at = end;
        continue;
      }
      for (int i = 0; i < count; ++i) {
        if (send(clients[i], file + at, end - at, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          close(clients[i]);
          clients[i--] = clients[--count];
        }
      }
      at = end;
    }
    played_us += (last - first) * 100 / 9 + 40000;
    for (int i = 0; i < count; ++i) sent_to[i] = 0; /* the file loops */
  }
}
