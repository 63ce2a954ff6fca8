// The XNS server's connection loop on arbitrary sessions: each input is one
// connection to the real server on the loopback port 1400 (in the target's
// own network namespace), its bytes cut at NUL into writes, then the
// client's end. The server's sends are captured (capture.cpp), so its
// replies are read from there: they must form a row of whole replies (the
// greeting, or a 32-byte line, followed by the block its number announces
// for a listing or a pack), and once the connection has ended its file's
// registration must be given back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_host.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "tests/fuzz/capture.h"
#include "tests/fuzz/fuzz_host.h"
#include "xns/xns_protocol.h"
#include "xns/xns_server.h"

using namespace nimbus;

namespace {

constexpr uint16_t kPort = 1400;
constexpr size_t kLine = 32;

bool FileOpen() {
  return XnsOpenCount.Load() > 0;
}

// Checks the server's bytes reply by reply.
void CheckReplies(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, 11, "HELLO XBOX!") == 0) {
      at += 11;
      continue;
    }
    FUZZ_CHECK(at + kLine <= out.size(), "%zu bytes of a reply line", out.size() - at);
    const std::string line = out.substr(at, kLine);
    for (char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7F, "byte 0x%02x in a line", c & 0xFF);
    at += kLine;
    long long n = 0;
    if (std::sscanf(line.c_str(), "%lld OK", &n) != 1 || n <= 0 || n == 2147483647) continue;
    FUZZ_CHECK(at + static_cast<size_t>(n) <= out.size(), "a block of %lld with %zu bytes", n,
               out.size() - at);
    const std::string block = out.substr(at, static_cast<size_t>(n));
    FUZZ_CHECK(block.compare(0, 8, "<SHARES>") == 0
                   ? block.size() >= 9 && block.compare(block.size() - 9, 9, "</SHARES>") == 0
                   : std::string("\0\0\1\xba", 4).compare(0, block.size(), block, 0, 4) == 0,
               "a block that is neither a listing nor a pack");
    at += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpHost();
  Settings.EnableXNS.Store(1);
  Settings.XNS_PORT.Store(kPort);
  SetUpSender();
  BuildCrcTable();
  RefreshChannelTable();
  ServiceKind.Store(Service::kAudioVideo);
  platform::StartSockets();
  ApplyXnsServer();
  fuzz::StartPackFeeder(FileOpen);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(s >= 0, "no socket");
  // Each input comes from a loopback address of its own: a closed
  // connection's address pair waits 60 s in TIME_WAIT, and at thousands of
  // inputs a second one address's ports come round again sooner than that.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002u + runs % 0xFFFF00u);
  FUZZ_CHECK(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0,
             "no loopback address to connect from (%s)", std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0,
             "the XNS server does not take connections (%s)", std::strerror(errno));
  fuzz::TakeSent();
  // write, not send: the client's bytes must reach the server.
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end) {
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
    if (stop == nullptr) stop = end;
    if (stop > p && write(s, p, stop - p) < 0) break;
    p = stop + (stop < end ? 1 : 0);
  }
  shutdown(s, SHUT_WR);
  // The server closes once it has seen the end (its replies go to the
  // capture, so nothing else comes).
  pollfd ready{s, POLLIN, 0};
  char byte;
  FUZZ_CHECK(poll(&ready, 1, 10000) == 1 && read(s, &byte, 1) <= 0,
             "the server did not close the connection");
  close(s);
  // The connection thread gives its file back as it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (XnsOpenCount.Load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  FUZZ_CHECK(XnsOpenCount.Load() == 0, "%d files left open", XnsOpenCount.Load());

  std::string out;
  for (fuzz::Sent& sent : fuzz::TakeSent()) out.append(sent.bytes.begin(), sent.bytes.end());
  CheckReplies(out);
  if (++runs % 4096 == 0 && fakehost::Filters().empty()) fuzz::SetUpHost();
  return 0;
}
