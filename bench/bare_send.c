// The floor under the broadcast's CPU cost: one UDP socket sends COUNT
// datagrams of SIZE bytes to HOST:PORT, spread evenly over SECONDS (the
// relayer's own pace in the same run), and does nothing else.
//   sendto: one call per datagram, naming the destination, each millisecond
//           what is due (an unconnected socket);
//   send:   the same on a connected socket;
//   gso:    every 10 ms all that is due in one segmented send (UDP_SEGMENT),
//           as the relayer batches.
//
//   bare_send HOST PORT COUNT SIZE SECONDS sendto|send|gso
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

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static unsigned char datagrams[65536 * 2];

// n datagrams of size bytes in one segmented send; 0 when it all left.
static long SendSegmented(int fd, long n, long size) {
  struct iovec iov = {datagrams, (size_t)(n * size)};
  char control[CMSG_SPACE(sizeof(uint16_t))];
  memset(control, 0, sizeof control);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t segment = (uint16_t)size;
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return sendmsg(fd, &m, MSG_DONTWAIT) == (ssize_t)(n * size) ? 0 : n;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: bare_send HOST PORT COUNT SIZE SECONDS sendto|send|gso\n");
    return 2;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "bare_send: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const long count = atol(argv[3]);
  const long size = atol(argv[4]);
  const double seconds = atof(argv[5]);
  const char* mode = argv[6];
  const int gso = strcmp(mode, "gso") == 0;
  const int connected = gso || strcmp(mode, "send") == 0;
  if (count < 0 || size <= 0 || size > 1500 || seconds <= 0 ||
      (!connected && strcmp(mode, "sendto") != 0)) {
    fprintf(stderr, "bare_send: bad count, size, seconds or mode\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || (connected && connect(fd, (const struct sockaddr*)&to, sizeof to) != 0)) {
    perror("bare_send: socket");
    return 1;
  }
  // Transport-stream packets' sync bytes and filler.
  for (size_t i = 0; i < sizeof datagrams; ++i) datagrams[i] = i % 188 == 0 ? 0x47 : 0xFF;
  const long perCall = gso ? (65507 / size < 64 ? 65507 / size : 64) : 1;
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
    struct timespec pause = {0, tickNs};
    if (sent < count) nanosleep(&pause, NULL);
  }
  close(fd);
  if (failed != 0) fprintf(stderr, "bare_send: %ld of %ld datagrams failed\n", failed, count);
  return 0;
}
