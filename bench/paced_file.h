/* What the floor programs share: the packs of a program-stream file, each
   sent at the time its SCR says, as the host paces a sample. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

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
