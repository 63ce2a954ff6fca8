// Runs HandleHttpRequest on one end of a socket pair and returns everything
// written to the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "http/http_server.h"

namespace nimbus::testing {

inline std::string Exchange(const std::string& request) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<no socket pair>";
  std::string reply;
  std::thread reader([&] {
    char chunk[8192];
    ssize_t n;
    while ((n = read(ends[1], chunk, sizeof chunk)) > 0) reply.append(chunk, n);
  });
  HandleHttpRequest(request.c_str(), request.size(), ends[0]);
  shutdown(ends[0], SHUT_RDWR);
  reader.join();
  close(ends[0]);
  close(ends[1]);
  return reply;
}

// The page after the 200 header and its blank line.
inline std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace nimbus::testing
