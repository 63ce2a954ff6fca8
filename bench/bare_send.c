// The floor under the broadcast's CPU cost: one UDP socket sends COUNT
// datagrams of SIZE bytes to HOST:PORT, one system call each, and does
// nothing else. "sendto" names the destination in every call, like an
// unconnected socket; "send" connects the socket once and sends on it.
//
//   bare_send HOST PORT COUNT SIZE sendto|send
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: bare_send HOST PORT COUNT SIZE sendto|send\n");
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
  const int connected = strcmp(argv[5], "send") == 0;
  if (count < 0 || size <= 0 || size > 65507 || (!connected && strcmp(argv[5], "sendto") != 0)) {
    fprintf(stderr, "bare_send: bad count, size or mode\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || (connected && connect(fd, (const struct sockaddr*)&to, sizeof to) != 0)) {
    perror("bare_send: socket");
    return 1;
  }
  // Seven transport-stream packets' worth of sync bytes and filler.
  static unsigned char datagram[65507];
  for (long i = 0; i < size; ++i) datagram[i] = i % 188 == 0 ? 0x47 : 0xFF;
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    const ssize_t sent = connected ? send(fd, datagram, (size_t)size, MSG_DONTWAIT)
                                   : sendto(fd, datagram, (size_t)size, MSG_DONTWAIT,
                                            (const struct sockaddr*)&to, sizeof to);
    if (sent != size) ++failed;
  }
  close(fd);
  if (failed != 0) fprintf(stderr, "bare_send: %ld of %ld sends failed\n", failed, count);
  return 0;
}
