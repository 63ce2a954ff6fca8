/* What the floor programs share: the file they serve, their listening
   socket, and the packs of a program-stream file, each handed on at the time
   its SCR says, as the host paces a sample. */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The file at `path`, mapped for reading; NULL, with a message, when it
   cannot be. */
static const uint8_t* map_file(const char* path, size_t* size) {
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    return NULL;
  }
  void* file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (file == MAP_FAILED) {
    perror(path);
    return NULL;
  }
  *size = (size_t)st.st_size;
  return file;
}

/* A listening TCP socket (`type` may add SOCK_NONBLOCK) on `port` of
   `address` (INADDR_ANY, INADDR_LOOPBACK); -1, with a message, when it
   cannot be. */
static int listen_on(int type, int port, uint32_t address) {
  const int listener = socket(AF_INET, SOCK_STREAM | type, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {
      .sin_family = AF_INET, .sin_port = htons((uint16_t)port), .sin_addr.s_addr = htonl(address)};
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    perror("listen");
    return -1;
  }
  return listener;
}

static uint64_t scr_of(const uint8_t* p) {
  return ((uint64_t)(p[4] & 0x38) << 27) | ((uint64_t)(p[4] & 0x03) << 28) |
         ((uint64_t)p[5] << 20) | ((uint64_t)(p[6] & 0xF8) << 12) |
         ((uint64_t)(p[6] & 0x03) << 13) | ((uint64_t)p[7] << 5) | (p[8] >> 3);
}

static int is_pack(const uint8_t* p, size_t left) {
  return left >= 14 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA;
}

/* The end of the pack at `at`: the next pack header, or the file's end. */
static size_t pack_end(const uint8_t* file, size_t size, size_t at) {
  size_t end = at + 14 + (file[at + 13] & 7);
  while (end + 4 <= size && !is_pack(file + end, size - end)) ++end;
  return end + 4 > size ? size : end;
}

/* Sleeps until `due` microseconds after `start`. */
static void sleep_until(const struct timespec* start, uint64_t due) {
  struct timespec when = *start;
  when.tv_sec += (time_t)(due / 1000000);
  when.tv_nsec += (long)(due % 1000000) * 1000;
  if (when.tv_nsec >= 1000000000) {
    when.tv_sec += 1;
    when.tv_nsec -= 1000000000;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL);
}

/* Plays the file's packs for ever, each at the time its SCR says: calls
   pack(ctx, at, end, due_us) for the pack at file[at, end), due `due_us`
   after the start, and looped(ctx), when given, after each pass. A pass
   starts 40 ms after the last pack of the one before. */
static void play_paced(const uint8_t* file, size_t size,
                       void (*pack)(void* ctx, size_t at, size_t end, uint64_t due_us),
                       void (*looped)(void* ctx), void* ctx) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t played_us = 0; /* stream time of the passes before this one */
  for (;;) {
    uint64_t first = 0, last = 0;
    size_t at = 0;
    while (at < size && is_pack(file + at, size - at)) {
      const size_t end = pack_end(file, size, at);
      const uint64_t scr = scr_of(file + at);
      if (at == 0) first = scr;
      last = scr;
      const uint64_t due_us = played_us + (scr - first) * 100 / 9;
      sleep_until(&start, due_us);
      pack(ctx, at, end, due_us);
      at = end;
    }
    played_us += (last - first) * 100 / 9 + 40000;
    if (looped != NULL) looped(ctx);
  }
}
