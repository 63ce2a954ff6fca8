// Sequences of RTSP requests from four connections of two client addresses,
// through HandleHttpRequest with each connection's link. Each request is
// three bytes: the connection (bits 0-1), a new connection in its place
// (bit 3) from the address of bit 2; the method (bit 7: a unicast
// Transport); which session it names
// (none, its own, another connection's, the last one any reply gave, or a
// small number). The play count must always equal the playing sessions,
// at most 64, and the broadcast run exactly while one plays; every answer is
// 200, 453 (only with a full table), 454 or 461; a TEARDOWN without a
// session is refused; and no request that names a session given to the
// other address is answered 200.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "fakes/fake_host.h"
#include "http/http_server.h"
#include "http/rtsp_sessions_test_hook.h"
#include "plugin/state.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "tests/fuzz/capture.h"
#include "tests/fuzz/fuzz_host.h"

using namespace nimbus;

namespace {

int requestSocket = -1;
constexpr uint32_t kPeers[2] = {0x0100007F, 0x0200007F};  // 127.0.0.1, 127.0.0.2
constexpr const char* kMethods[] = {"OPTIONS", "DESCRIBE", "SETUP",        "PLAY",
                                    "PAUSE",   "TEARDOWN", "GET_PARAMETER"};

uint32_t SessionIn(const std::string& reply) {
  const size_t at = reply.find("\r\nSession: ");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(reply.c_str() + at + 11, nullptr, 10));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpHost();
  Settings.EnableHTTP.Store(1);
  SetUpSender();
  BuildCrcTable();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::perror("rtsp fuzz: socketpair");
    std::exit(1);
  }
  requestSocket = pair[0];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  RtspLink links[4];
  for (size_t i = 0; i < 4; ++i) links[i].peer = kPeers[i & 1];
  std::map<uint32_t, uint32_t> owner;  // session id -> the address it was given to
  uint32_t lastSeen = 0;
  for (size_t at = 0; at + 3 <= size && at < 3 * 200; at += 3) {
    const size_t c = data[at] & 3;
    if (data[at] & 8) links[c] = RtspLink{kPeers[(data[at] >> 2) & 1], 0};
    RtspLink& link = links[c];
    const char* method = kMethods[data[at + 1] % 7];
    uint32_t named = 0;
    bool naming = true;
    switch (data[at + 2] % 5) {
      case 0:
        naming = false;
        break;
      case 1:
        named = link.session;
        break;
      case 2:
        named = links[(c + 1 + (data[at + 2] >> 4) % 3) % 4].session;
        break;
      case 3:
        named = lastSeen;
        break;
      case 4:
        named = data[at + 2] >> 3;
        break;
    }
    std::string request =
        std::string(method) + " rtsp://box/live RTSP/1.0\r\nCSeq: " + std::to_string(at) + "\r\n";
    if (naming) request += "Session: " + std::to_string(named) + "\r\n";
    if (data[at + 1] & 0x80) request += "Transport: RTP/AVP;unicast\r\n";
    request += "\r\n";

    const int32_t before = RtspPlayCount.Load();
    fuzz::TakeSent();
    HandleHttpRequest(request.c_str(), request.size(), requestSocket, link);
    std::string reply;
    for (fuzz::Sent& s : fuzz::TakeSent())
      if (s.fd == requestSocket && reply.empty()) reply.assign(s.bytes.begin(), s.bytes.end());

    const int status = reply.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
    FUZZ_CHECK(status == 200 || status == 453 || status == 454 || status == 461,
               "%s answered \"%.40s\"", method, reply.c_str());
    FUZZ_CHECK(status != 453 || before == 64, "453 with %d playing", before);
    if (!naming && std::strcmp(method, "TEARDOWN") == 0)
      FUZZ_CHECK(status == 454, "TEARDOWN without a session answered %d", status);
    if (naming && status == 200) {
      const auto it = owner.find(named);
      FUZZ_CHECK(it == owner.end() || it->second == link.peer,
                 "session %u of another address accepted", named);
    }
    if (const uint32_t given = SessionIn(reply)) {
      FUZZ_CHECK(status == 200, "a Session line in a %d", status);
      FUZZ_CHECK(given == link.session, "reply names %u, the connection holds %u", given,
                 link.session);
      owner.emplace(given, link.peer);
      lastSeen = given;
    }
    const int32_t count = RtspPlayCount.Load();
    FUZZ_CHECK(count == RtspSessionCountForTest() && count >= 0 && count <= 64,
               "play count %d, %d sessions", count, RtspSessionCountForTest());
    FUZZ_CHECK((BroadcastActive.Load() != 0) == (count > 0), "broadcast %u with %d playing",
               BroadcastActive.Load(), count);
  }
  if (BroadcastActive.Load()) ToggleBroadcast();
  ForgetRtspSessionsForTest();
  fuzz::TakeSent();
  if (++runs % 4096 == 0 && fakehost::Filters().empty()) fuzz::SetUpHost();
  return 0;
}
