// Runs HandleHttpRequest on one end of a socket pair and returns everything
// written to the other end.
#pragma once

#include <string>
#include <thread>

#include "http/http_server.h"
#include "platform/socket.h"

namespace nimbus::testing {

// On a connection with this link, as the server keeps it between requests;
// without one, as a connection of its own.
inline std::string Exchange(const std::string& request, RtspLink* link = nullptr) {
  int ends[2];
  platform::StartSockets();  // for Winsock; one more start is harmless
  if (!platform::SocketPair(ends)) return "<no socket pair>";
  std::string reply;
  std::thread reader([&] {
    char chunk[8192];
    long n;
    while ((n = platform::SocketReceive(ends[1], chunk, sizeof chunk)) > 0)
      reply.append(chunk, static_cast<size_t>(n));
  });
  if (link != nullptr)
    HandleHttpRequest(request.c_str(), request.size(), ends[0], *link);
  else
    HandleHttpRequest(request.c_str(), request.size(), ends[0]);
  platform::ShutdownSocket(ends[0]);
  reader.join();
  platform::CloseSocket(ends[0]);
  platform::CloseSocket(ends[1]);
  return reply;
}

// The peer address that Exchange's connections have: none for a local
// socket pair, loopback where the pair is made of TCP sockets (Windows).
inline uint32_t ExchangePeer() {
  int ends[2];
  platform::StartSockets();
  if (!platform::SocketPair(ends)) return 0;
  const uint32_t peer = LinkOf(ends[0]).peer;
  platform::CloseSocket(ends[0]);
  platform::CloseSocket(ends[1]);
  return peer;
}

// The page after the 200 header and its blank line.
inline std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace nimbus::testing
