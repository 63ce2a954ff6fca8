// The floor under the broadcast's CPU cost: UDP sockets that send datagrams
// and do nothing else, spread evenly over SECONDS (the relayer's own pace in
// the same run).
//
// COUNT datagrams of SIZE bytes to HOST:PORT:
//   sendto: one call per datagram, naming the destination, each millisecond
//           what is due (an unconnected socket);
//   send:   the same on a connected socket;
//   gso:    every 10 ms all that is due in one segmented send (UDP_SEGMENT),
//           as the relayer batches.
//
// The datagrams of a LAYOUT file, one "PORT SIZE" a line in the order each
// port received them (a recorded run of the relayer), from one connected
// socket per port to HOST:
//   each:   one send per datagram, each millisecond what is due;
//   runs:   every 10 ms, per socket, one segmented send per run (datagrams of
//           one size, the last perhaps shorter), as long as the layout lets
//           a run grow;
//   mmsg:   every 10 ms, per socket, all of those runs in one sendmmsg.
//
//   bare_send HOST PORT COUNT SIZE SECONDS sendto|send|gso
//   bare_send HOST LAYOUT SECONDS each|runs|mmsg
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

enum { kSegmentsMax = 64, kSegmentedBytesMax = 65507, kPortsMax = 4, kMessagesMax = 1024 };

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void Pause(long ns) {
  struct timespec pause = {0, ns};
  nanosleep(&pause, NULL);
}

static unsigned char datagrams[65536 * 2];

// The message of one run: n datagrams of segment bytes, the last perhaps
// shorter, total bytes in all; segmented when there is more than one.
struct Run {
  struct iovec iov;
  char control[CMSG_SPACE(sizeof(uint16_t))];
};

static void FillMessage(struct msghdr* m, struct Run* r, long n, long segment, long total) {
  memset(m, 0, sizeof *m);
  r->iov.iov_base = datagrams;
  r->iov.iov_len = (size_t)total;
  m->msg_iov = &r->iov;
  m->msg_iovlen = 1;
  if (n < 2) return;
  memset(r->control, 0, sizeof r->control);
  m->msg_control = r->control;
  m->msg_controllen = sizeof r->control;
  struct cmsghdr* c = CMSG_FIRSTHDR(m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t size = (uint16_t)segment;
  memcpy(CMSG_DATA(c), &size, sizeof size);
}

// n datagrams of size bytes in one segmented send; 0 when it all left.
static long SendSegmented(int fd, long n, long size) {
  struct msghdr m;
  struct Run r;
  FillMessage(&m, &r, n, size, n * size);
  return sendmsg(fd, &m, MSG_DONTWAIT) == (ssize_t)(n * size) ? 0 : n;
}

static int Connected(const struct sockaddr_in* to) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)to, sizeof *to) != 0) {
    perror("bare_send: socket");
    exit(1);
  }
  return fd;
}

static int Uniform(const struct sockaddr_in* base, int argc, char** argv) {
  struct sockaddr_in to = *base;
  to.sin_port = htons((unsigned short)atoi(argv[2]));
  const long count = atol(argv[3]);
  const long size = atol(argv[4]);
  const double seconds = atof(argv[5]);
  const char* mode = argv[6];
  const int gso = strcmp(mode, "gso") == 0;
  const int connected = gso || strcmp(mode, "send") == 0;
  if (argc != 7 || count < 0 || size <= 0 || size > 1500 || seconds <= 0 ||
      (!connected && strcmp(mode, "sendto") != 0)) {
    fprintf(stderr, "bare_send: bad count, size, seconds or mode\n");
    return 2;
  }
  const int fd = connected ? Connected(&to) : socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("bare_send: socket");
    return 1;
  }
  const long perCall =
      gso ? (kSegmentedBytesMax / size < kSegmentsMax ? kSegmentedBytesMax / size : kSegmentsMax)
          : 1;
  const long tickNs = gso ? 10000000 : 1000000;
  long sent = 0, failed = 0;
  const double start = Now();
  while (sent < count) {
    long due = (long)(count * ((Now() - start) / seconds));
    if (due > count) due = count;
    while (sent < due) {
      long n = due - sent < perCall ? due - sent : perCall;
      if (gso && n > 1) {
        failed += SendSegmented(fd, n, size);
      } else {
        n = 1;
        const ssize_t r = connected ? send(fd, datagrams, (size_t)size, MSG_DONTWAIT)
                                    : sendto(fd, datagrams, (size_t)size, MSG_DONTWAIT,
                                             (const struct sockaddr*)&to, sizeof to);
        if (r != size) ++failed;
      }
      sent += n;
    }
    if (sent < count) Pause(tickNs);
  }
  close(fd);
  if (failed != 0) fprintf(stderr, "bare_send: %ld of %ld datagrams failed\n", failed, count);
  return 0;
}

// One port's datagram sizes, in order, and how far they have gone.
struct Stream {
  int port;
  int fd;
  long* sizes;
  long count, capacity;
  long sent;
};

// The run that starts at sizes[at], ending before `end`: its datagram
// count, and its bytes in *total.
static long RunAt(const struct Stream* s, long at, long end, long* total) {
  const long segment = s->sizes[at];
  long n = 1;
  *total = segment;
  while (at + n < end && n < kSegmentsMax && *total + s->sizes[at + n] <= kSegmentedBytesMax) {
    const long next = s->sizes[at + n];
    if (next > segment) break;
    *total += next;
    ++n;
    if (next < segment) break;
  }
  return n;
}

// Sends s's datagrams [s->sent, due) in the mode's way; counts failures.
static long SendDue(struct Stream* s, long due, const char* mode) {
  static struct mmsghdr messages[kMessagesMax];
  static struct Run runs[kMessagesMax];
  static long counts[kMessagesMax];
  long failed = 0;
  if (strcmp(mode, "each") == 0) {
    for (; s->sent < due; ++s->sent)
      if (send(s->fd, datagrams, (size_t)s->sizes[s->sent], MSG_DONTWAIT) != s->sizes[s->sent])
        ++failed;
    return failed;
  }
  const int batched = strcmp(mode, "mmsg") == 0;
  while (s->sent < due) {
    unsigned m = 0;
    long first = s->sent, total = 0;
    while (s->sent < due && m < (batched ? kMessagesMax : 1)) {
      const long n = RunAt(s, s->sent, due, &total);
      FillMessage(&messages[m].msg_hdr, &runs[m], n, s->sizes[s->sent], total);
      counts[m] = n;
      s->sent += n;
      ++m;
    }
    if (!batched) {
      if (sendmsg(s->fd, &messages[0].msg_hdr, MSG_DONTWAIT) != total) failed += s->sent - first;
      continue;
    }
    // A message that did not go whole failed; sendmmsg stops at the first.
    const int done = sendmmsg(s->fd, messages, m, MSG_DONTWAIT);
    for (unsigned i = done < 0 ? 0 : (unsigned)done; i < m; ++i) failed += counts[i];
    for (int i = 0; i < done; ++i)
      if (messages[i].msg_len != runs[i].iov.iov_len) failed += counts[i];
  }
  return failed;
}

static int Layout(const struct sockaddr_in* base, int argc, char** argv) {
  const double seconds = atof(argv[3]);
  const char* mode = argv[4];
  if (argc != 5 || seconds <= 0 ||
      (strcmp(mode, "each") != 0 && strcmp(mode, "runs") != 0 && strcmp(mode, "mmsg") != 0)) {
    fprintf(stderr, "bare_send: bad seconds or mode\n");
    return 2;
  }
  FILE* in = fopen(argv[2], "r");
  if (in == NULL) {
    perror("bare_send: layout");
    return 1;
  }
  struct Stream streams[kPortsMax];
  int ports = 0;
  long total = 0;
  int port;
  long size;
  while (fscanf(in, "%d %ld", &port, &size) == 2) {
    if (size <= 0 || size > 1500 || port <= 0 || port > 65535) {
      fprintf(stderr, "bare_send: bad layout line: %d %ld\n", port, size);
      return 2;
    }
    int k = 0;
    while (k < ports && streams[k].port != port) ++k;
    if (k == ports) {
      if (ports == kPortsMax) {
        fprintf(stderr, "bare_send: more than %d ports in the layout\n", kPortsMax);
        return 2;
      }
      struct sockaddr_in to = *base;
      to.sin_port = htons((unsigned short)port);
      streams[k] = (struct Stream){port, Connected(&to), NULL, 0, 0, 0};
      ++ports;
    }
    struct Stream* s = &streams[k];
    if (s->count == s->capacity) {
      s->capacity = s->capacity ? 2 * s->capacity : 4096;
      s->sizes = realloc(s->sizes, (size_t)s->capacity * sizeof *s->sizes);
      if (s->sizes == NULL) return 1;
    }
    s->sizes[s->count++] = size;
    ++total;
  }
  fclose(in);
  const long tickNs = strcmp(mode, "each") == 0 ? 1000000 : 10000000;
  long failed = 0;
  int left = ports;
  const double start = Now();
  while (left > 0) {
    const double part = (Now() - start) / seconds;
    left = 0;
    for (int k = 0; k < ports; ++k) {
      struct Stream* s = &streams[k];
      long due = part >= 1 ? s->count : (long)(s->count * part);
      failed += SendDue(s, due, mode);
      if (s->sent < s->count) ++left;
    }
    if (left > 0) Pause(tickNs);
  }
  for (int k = 0; k < ports; ++k) {
    close(streams[k].fd);
    free(streams[k].sizes);
  }
  if (failed != 0) fprintf(stderr, "bare_send: %ld of %ld datagrams failed\n", failed, total);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 7 && argc != 5) {
    fprintf(stderr,
            "usage: bare_send HOST PORT COUNT SIZE SECONDS sendto|send|gso\n"
            "       bare_send HOST LAYOUT SECONDS each|runs|mmsg\n");
    return 2;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "bare_send: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  // Transport-stream packets' sync bytes and filler.
  for (size_t i = 0; i < sizeof datagrams; ++i) datagrams[i] = i % 188 == 0 ? 0x47 : 0xFF;
  return argc == 7 ? Uniform(&to, argc, argv) : Layout(&to, argc, argv);
}
