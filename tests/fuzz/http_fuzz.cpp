// HandleHttpRequest on arbitrary requests, as a connection thread hands them
// over: at most 4096 bytes, terminated. The socket is one end of a socket
// pair whose sends are captured (capture.cpp); the first send of a request
// succeeds and later ones fail, so a stream ends after its header and one
// pack. A small thread plays the host and delivers packs while a stream
// waits for them. Every request must get a reply that starts with
// "HTTP/1.0 " or "RTSP/1.0 " and ends its header block, the 404 page must
// show no markup character of the request, and afterwards no stream and no
// consumer may be left.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "channels/sub_plugin.h"
#include "fakes/fake_host.h"
#include "http/http_server.h"
#include "plugin/state.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "tests/fuzz/capture.h"

using namespace nimbus;

namespace {

constexpr size_t kReceiveRoom = 4096;
int requestSocket = -1;
int peerSocket = -1;

// A valid pack for the streams: pack header, then an MPEG audio PES.
const uint8_t kPack[] = {
    0x00, 0x00, 0x01, 0xBA,              // pack_start_code
    0x44, 0x00, 0x04, 0x00, 0x04, 0x01,  // '01', SCR 0 with its marker bits
    0x00, 0xEA, 0x63,                    // program_mux_rate 15000, markers
    0xF8,                                // no stuffing
    0x00, 0x00, 0x01, 0xC0, 0x00, 0x0B,  // audio PES, 11 bytes follow
    0x81, 0x00, 0x00,                    // flags, no PTS, header data length 0
    0xFF, 0xFD, 0xC4, 0x00,              // MPEG-1 Layer II frame header
    0x11, 0x22, 0x33, 0x44,              // audio bytes
};

// Names with every character that a page must escape, and at full length.
const char* const kGroupNames[] = {
    "Essentials", "<b>&'\"</b>", "",
    "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",
    "All channels with a name that is exactly sixty-four characters.",
};

void FillName(ChannelListEntry& e, const char* name) {
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.name[sizeof e.name - 1] = 0;
}

int32_t FakeIsConnected() { return 1; }

int32_t FakeGetFavList(ChannelListRecord* record, uint32_t) {
  record->count = 0;
  for (uint32_t i = 0; i < std::size(kGroupNames); ++i) {
    ChannelListEntry& e = record->entries[record->count++];
    e.id = i;  // group 0 is listed like any other
    e.flags = 0;
    FillName(e, kGroupNames[i]);
  }
  return 1;
}

// The group id chooses the shape of the answer: pages = id % 300 (0 is a
// failure), channels on the page = (id / 300) % 81.
int32_t FakeGetChList(uint32_t groupId, ChannelListRecord* record, uint32_t page) {
  uint32_t pages = groupId % 300;
  if (pages == 0) return 0;
  record->count = static_cast<int32_t>((groupId / 300) % 81);
  for (int32_t i = 0; i < record->count; ++i) {
    ChannelListEntry& e = record->entries[i];
    e.id = page * 80 + static_cast<uint32_t>(i) + 1;
    e.flags = static_cast<uint8_t>(i & 7);
    FillName(e, kGroupNames[static_cast<size_t>(i) % std::size(kGroupNames)]);
  }
  return static_cast<int32_t>(pages);
}

// No tuning data: a switch then costs no waits on an older host.
int32_t FakeFillTpInfo(uint32_t, void*) { return 0; }

const SubPluginEntries kFakeSubPlugin = {FakeIsConnected, FakeGetFavList, FakeGetChList,
                                         FakeFillTpInfo};

void SetUpHost() {
  fakehost::Reset();
  fakehost::SetCoreVersion(0x04000000);
  fakehost::SetChannels({{"Test Card"}, {"Cinema AC3"}, {"Silent Picture"}, {"Radio Tone"}}, 1);
  fakehost::SetSignal(1, 85);
}

bool DataFilterRegistered() {
  for (const fakehost::Filter& f : fakehost::Filters())
    if (f.type == kDataFilterType) return true;
  return false;
}

// The host's data thread, while a stream waits for packs.
void FeedPacks() {
  for (;;) {
    if (HttpClientCount > 0 && DataFilterRegistered()) fakehost::DeliverPack(kPack, sizeof kPack);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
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
  SetUpHost();
  HostIsV5 = 0;
  Settings.EnableHTTP = 1;
  SetUpSender();
  BuildCrcTable();
  UseSubPluginEntries(&kFakeSubPlugin);
  RefreshChannelTable();
  ServiceKind = 33;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::perror("http fuzz: socketpair");
    std::exit(1);
  }
  requestSocket = pair[0];
  peerSocket = pair[1];
  std::thread(FeedPacks).detach();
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

  FUZZ_CHECK(HttpClientCount == 0, "%d streams left", HttpClientCount.Load());
  FUZZ_CHECK(ConsumerCount == static_cast<int32_t>(BroadcastActive.Load()),
             "%d consumers left", ConsumerCount.Load() - static_cast<int32_t>(BroadcastActive));

  // RTSP PLAY may have started the broadcast: each input starts without it.
  if (BroadcastActive) ToggleBroadcast();
  RtspPlayCount = 0;
  fuzz::TakeSent();
  if (++runs % 4096 == 0 && fakehost::Filters().empty()) SetUpHost();  // the call log grows
  return 0;
}
