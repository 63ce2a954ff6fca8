/* The floor of the fan-out: the least a server can do that sends each pack
 * to each client in one send. One thread reads the program stream, paces
 * its packs by their SCR, and sends every pack to every connected client;
 * no hand-over, no copies, no threads. Runs until killed.
 *
 *   fanout_floor PORT FILE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxClients = 16 };

static uint64_t scr_of(const uint8_t* p) {
  return ((uint64_t)(p[4] & 0x38) << 27) | ((uint64_t)(p[4] & 0x03) << 28) |
         ((uint64_t)p[5] << 20) | ((uint64_t)(p[6] & 0xF8) << 12) |
         ((uint64_t)(p[6] & 0x03) << 13) | ((uint64_t)p[7] << 5) | (p[8] >> 3);
}

static int is_pack(const uint8_t* p, size_t left) {
  return left >= 14 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fanout_floor PORT FILE\n");
    return 2;
  }
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[2]);
    return 1;
  }
  const uint8_t* file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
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
  int count = 0;
  static const char header[] = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t played_us = 0; /* stream time of the loops before this one */
  for (;;) {
    uint64_t first = 0, last = 0;
    size_t at = 0;
    while (at < size && is_pack(file + at, size - at)) {
      size_t end = at + 14 + (file[at + 13] & 7);
      while (end + 4 <= size && !is_pack(file + end, size - end)) ++end;
      if (end + 4 > size) end = size;
      const uint64_t scr = scr_of(file + at);
      if (at == 0) first = scr;
      last = scr;
      /* Sleep until the pack is due. */
      const uint64_t due = played_us + (scr - first) * 100 / 9;
      struct timespec when = start;
      when.tv_sec += (time_t)(due / 1000000);
      when.tv_nsec += (long)(due % 1000000) * 1000;
      if (when.tv_nsec >= 1000000000) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL);
      /* New clients: the request is not read, the header goes at once. */
      int c;
      while (count < kMaxClients && (c = accept4(listener, NULL, NULL, 0)) >= 0) {
        send(c, header, sizeof header - 1, MSG_NOSIGNAL);
        clients[count++] = c;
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
  }
}
