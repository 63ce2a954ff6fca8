// HandleXnsCommand on arbitrary command sequences of one connection. Byte 0
// says whether a channel-list sub-plug-in is loaded (bit 0); the rest is cut
// at NUL bytes into receives of at most 4096 bytes, each taken apart and
// answered as the connection thread does. Every reply line must be exactly
// 32 bytes of a known reply, the greeting exactly "HELLO XBOX!", a block must
// be as long as its line says, a listing must be closed, and the connection's
// registration must match its open file at every step and be given back at
// its end. This thread is the data thread too: it delivers a pack before
// each READ.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "channels/sub_plugin.h"
#include "fakes/fake_host.h"
#include "plugin/state.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "tests/fuzz/capture.h"
#include "tests/fuzz/fuzz_host.h"
#include "xns/xns_protocol.h"

using namespace nimbus;

namespace {

// The text of a padded line without its filling blanks.
std::string LineText(const uint8_t* line) {
  size_t n = kXnsLineSize;
  while (n > 0 && line[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(line), n);
}

// "%d OK": the number, or -2 when the text is not of that form.
long long CountOf(const std::string& text) {
  if (text.size() < 4 || text.compare(text.size() - 3, 3, " OK") != 0) return -2;
  std::string number = text.substr(0, text.size() - 3);
  if (number.empty() || number.size() > 11) return -2;
  char* end = nullptr;
  long long n = std::strtoll(number.c_str(), &end, 10);
  return *end == 0 ? n : -2;
}

void CheckLine(const uint8_t* line, size_t length) {
  FUZZ_CHECK(length == kXnsLineSize, "reply line of %zu bytes", length);
  for (size_t i = 0; i < length; ++i)
    FUZZ_CHECK(line[i] >= 0x20 && line[i] < 0x7F, "byte 0x%02x in a reply line", line[i]);
  std::string text = LineText(line);
  FUZZ_CHECK(
      CountOf(text) >= -1 || text == "-1 FILE NOT OPEN" || text == "-1 ERROR PERMISSION DENIED",
      "reply line \"%s\"", text.c_str());
}

void CheckReply(XnsOutcome outcome, const XnsReply& reply, const std::string& command) {
  XnsPiece pieces[2];
  size_t count = XnsSendPieces(reply, pieces);
  const auto* first = count > 0 ? static_cast<const uint8_t*>(pieces[0].data) : nullptr;
  switch (outcome) {
    case XnsOutcome::Nothing:
      FUZZ_CHECK(count == 0, "%zu sends for nothing", count);
      break;
    case XnsOutcome::Raw:
      FUZZ_CHECK(count == 1 && pieces[0].length == 11 && std::memcmp(first, "HELLO XBOX!", 11) == 0,
                 "greeting of %zu bytes", count ? pieces[0].length : 0);
      break;
    case XnsOutcome::Line:
      FUZZ_CHECK(count == 1, "%zu sends for a line", count);
      CheckLine(first, pieces[0].length);
      break;
    case XnsOutcome::LineAndBlock: {
      FUZZ_CHECK(count == 2, "%zu sends for a line and a block", count);
      CheckLine(first, pieces[0].length);
      long long announced = CountOf(LineText(first));
      FUZZ_CHECK(announced == static_cast<long long>(pieces[1].length),
                 "line announces %lld, block has %zu", announced, pieces[1].length);
      std::string block(static_cast<const char*>(pieces[1].data), pieces[1].length);
      if (command.compare(0, 4, "*CAT") == 0) {
        FUZZ_CHECK(block.compare(0, 9, "<SHARES>\n") == 0, "listing without its head");
        FUZZ_CHECK(block.size() >= 9 + 9 && block.compare(block.size() - 9, 9, "</SHARES>") == 0,
                   "listing not closed");
      }
      break;
    }
    case XnsOutcome::Block: {
      FUZZ_CHECK(count == 1 && pieces[0].length >= kXnsLineSize, "stream block");
      CheckLine(first, kXnsLineSize);
      long long announced = CountOf(LineText(first));
      FUZZ_CHECK(announced == static_cast<long long>(pieces[0].length - kXnsLineSize),
                 "line announces %lld, block carries %zu", announced,
                 pieces[0].length - kXnsLineSize);
      break;
    }
  }
}

void CheckRegistration(const XnsConnectionState& state) {
  int32_t open = state.fileOpen ? 1 : 0;
  FUZZ_CHECK(XnsOpenCount.Load() == open, "XnsOpenCount %d with the file %s", XnsOpenCount.Load(),
             open ? "open" : "closed");
  FUZZ_CHECK(ConsumerCount.Load() == open, "ConsumerCount %d with the file %s",
             ConsumerCount.Load(), open ? "open" : "closed");
  FUZZ_CHECK(fuzz::DataFilterRegistered() == (open == 1), "data filter %s",
             open ? "missing" : "left registered");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpHost();
  HostIsV5.Store(0);
  Settings.EnableXNS.Store(1);
  SetUpSender();
  BuildCrcTable();
  RefreshChannelTable();
  ServiceKind.Store(Service::kAudioVideo);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  if (size == 0) return 0;
  UseSubPluginEntries((data[0] & 1) ? &fuzz::kFakeSubPlugin : nullptr);
  XnsConnectionState state;
  XnsReply reply;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  while (p < end) {
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
    if (stop == nullptr) stop = end;
    size_t length = std::min<size_t>(stop - p, kXnsReceiveSize);
    if (length > 0) {  // a receive of nothing is a closed connection
      std::unique_ptr<char[]> received(new char[length + 1]);
      std::memcpy(received.get(), p, length);
      received[length] = 0;
      std::string_view text = XnsCommandText(received.get(), length);
      std::string command(text);
      // A pack is there before every read, as the host delivers them many
      // times a second; a read would otherwise wait for the next one.
      if (command.compare(0, 4, "READ") == 0) fuzz::DeliverOnePack();
      XnsOutcome outcome = HandleXnsCommand(text, state, reply);
      CheckReply(outcome, reply, command);
      CheckRegistration(state);
    }
    p = stop + (stop < end ? 1 : 0);
  }
  CloseXnsFile(state);
  CheckRegistration(state);
  fuzz::TakeSent();
  if (++runs % 4096 == 0) fuzz::SetUpHost();  // the call log grows
  return 0;
}
