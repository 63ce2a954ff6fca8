// HandleHttpRequest on arbitrary requests, as a connection thread hands them
// over: at most 4096 bytes, terminated. The socket is one end of a socket
// pair whose sends are captured (capture.cpp); the first send of a request
// succeeds and later ones fail, so a stream ends after its header and one
// pack. A small thread plays the host and delivers packs while a stream
// waits for them; the sub-plug-in is a fake (fuzz_host.h) whose answers the
// list query's group id chooses. Every request must get a reply that starts with
// "HTTP/1.0 " or "RTSP/1.0 " and ends its header block, the 404 page must
// show no markup character of the request, and afterwards no stream and no
// consumer may be left.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "channels/sub_plugin.h"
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

constexpr size_t kReceiveRoom = 4096;
int requestSocket = -1;
int peerSocket = -1;

bool StreamWaiting() {
  return HttpClientCount.Load() > 0;
}

bool StartsWith(const std::vector<uint8_t>& b, const char* prefix) {
  size_t n = std::strlen(prefix);
  return b.size() >= n && std::memcmp(b.data(), prefix, n) == 0;
}

// The 404 page repeats host and URL between these two texts; escaped, they
// hold no markup character.
void CheckNotFoundPage(const std::vector<uint8_t>& reply) {
  std::string text(reply.begin(), reply.end());
  size_t from = text.find("URL 'http://");
  size_t to = text.rfind("' not found");
  FUZZ_CHECK(from != std::string::npos && to != std::string::npos && to >= from + 12,
             "404 page without its message");
  for (size_t i = from + 12; i < to; ++i) {
    char c = text[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'', "unescaped %c at %zu of the 404 page",
               c, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpHost();
  HostIsV5.Store(0);
  Settings.EnableHTTP.Store(1);
  SetUpSender();
  BuildCrcTable();
  UseSubPluginEntries(&fuzz::kFakeSubPlugin);
  RefreshChannelTable();
  ServiceKind.Store(Service::kAudioVideo);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::perror("http fuzz: socketpair");
    std::exit(1);
  }
  requestSocket = pair[0];
  peerSocket = pair[1];
  fuzz::StartPackFeeder(StreamWaiting);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  if (size == 0) return 0;  // the connection thread never calls with nothing
  size_t length = std::min(size, kReceiveRoom);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = 0;

  fuzz::TakeSent();
  fuzz::SetSendBudget(requestSocket, 1);
  HandleHttpRequest(text.get(), length, requestSocket);

  std::vector<uint8_t> reply;
  size_t replies = 0;
  for (fuzz::Sent& s : fuzz::TakeSent())
    if (s.fd == requestSocket && replies++ == 0) reply = std::move(s.bytes);
  FUZZ_CHECK(replies > 0, "no reply");
  FUZZ_CHECK(StartsWith(reply, "HTTP/1.0 ") || StartsWith(reply, "RTSP/1.0 "),
             "reply starts \"%.12s\"", reinterpret_cast<const char*>(reply.data()));
  std::string head(reply.begin(), reply.end());
  FUZZ_CHECK(head.find("\r\n\r\n") != std::string::npos, "reply without a blank line");
  if (StartsWith(reply, "HTTP/1.0 404")) CheckNotFoundPage(reply);

  FUZZ_CHECK(HttpClientCount.Load() == 0, "%d streams left", HttpClientCount.Load());
  FUZZ_CHECK(ConsumerCount.Load() == static_cast<int32_t>(BroadcastActive.Load()),
             "%d consumers left",
             ConsumerCount.Load() - static_cast<int32_t>(BroadcastActive.Load()));

  // RTSP PLAY may have started the broadcast: each input starts without it.
  if (BroadcastActive.Load()) ToggleBroadcast();
  ForgetRtspSessionsForTest();
  fuzz::TakeSent();
  if (++runs % 4096 == 0 && fakehost::Filters().empty()) fuzz::SetUpHost();  // the call log grows
  return 0;
}
