/* Preloaded into the host for bench/fanout: wraps the data filter that a
 * plug-in registers and logs, for every pack, its SCR, the monotonic time
 * at which the host hands it over, how long the plug-in's callback took,
 * how many allocations the whole process had made by then (malloc, calloc,
 * realloc and the aligned ones are counted here), and the pack's last 16
 * bytes. The log is written at exit to the file named by FANOUT_LOG: one
 * "scr microseconds callback-ns allocations tail-hex" line per pack. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef uintptr_t (*Callback)(uintptr_t, uintptr_t, uintptr_t);
typedef uintptr_t (*AddFilter)(uint32_t, Callback, uint32_t, uint32_t, uint32_t, uint32_t);

#define LOG_ROOM (1u << 21)
static struct Stamp {
  uint64_t scr, us, ns, allocations;
  uint8_t tail[16];
} * stamps;
static _Atomic uint64_t allocations;

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  allocations++;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  allocations++;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  allocations++;
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  allocations++;
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  return memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  *out = memalign(alignment, n);
  return *out ? 0 : 12; /* ENOMEM */
}
static volatile size_t used;
static Callback plugin_callback;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* SCR base of an MPEG-2 pack header (ISO/IEC 13818-1, 2.5.3.3). */
static int pack_scr(const uint8_t* p, size_t n, uint64_t* scr) {
  if (n < 10 || p[0] || p[1] || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40) return 0;
  *scr = ((uint64_t)(p[4] & 0x38) << 27) | ((uint64_t)(p[4] & 0x03) << 28) |
         ((uint64_t)p[5] << 20) | ((uint64_t)(p[6] & 0xF8) << 12) |
         ((uint64_t)(p[6] & 0x03) << 13) | ((uint64_t)p[7] << 5) | (p[8] >> 3);
  return 1;
}

static uintptr_t stamped(uintptr_t pack, uintptr_t length, uintptr_t third) {
  uint64_t scr;
  if (!stamps || used >= LOG_ROOM || !pack_scr((const uint8_t*)pack, length, &scr))
    return plugin_callback(pack, length, third);
  const uint64_t start = now_ns();
  const uintptr_t result = plugin_callback(pack, length, third);
  stamps[used].scr = scr;
  stamps[used].us = start / 1000u;
  stamps[used].ns = now_ns() - start;
  stamps[used].allocations = allocations;
  /* The last 16 bytes, which the output clock leaves alone: how the
   * benchmark finds the pack at a client. */
  for (size_t i = 0; i < 16; ++i)
    stamps[used].tail[i] = length >= 16 ? ((const uint8_t*)pack)[length - 16 + i] : 0;
  used = used + 1;
  return result;
}

uintptr_t DVBAddFilter(uint32_t type, Callback callback, uint32_t one, uint32_t a, uint32_t b,
                       uint32_t c) {
  static AddFilter real;
  if (!real) real = (AddFilter)dlsym(RTLD_NEXT, "DVBAddFilter");
  if (type == 0x4000) {
    if (!stamps) stamps = calloc(LOG_ROOM, sizeof *stamps);
    plugin_callback = callback;
    callback = stamped;
  }
  return real(type, callback, one, a, b, c);
}

__attribute__((destructor)) static void write_log(void) {
  const char* path = getenv("FANOUT_LOG");
  if (!path || !stamps) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  for (size_t i = 0; i < used; ++i) {
    fprintf(f, "%llu %llu %llu %llu ", (unsigned long long)stamps[i].scr,
            (unsigned long long)stamps[i].us, (unsigned long long)stamps[i].ns,
            (unsigned long long)stamps[i].allocations);
    for (size_t b = 0; b < 16; ++b) fprintf(f, "%02x", stamps[i].tail[b]);
    fputc('\n', f);
  }
  fclose(f);
}
