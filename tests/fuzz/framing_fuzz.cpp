// The framing of a connection's requests (RequestFramer) on arbitrary byte
// streams cut into arbitrary receives. Byte 0 seeds the cuts (0: receives as
// large as the room takes); the rest is what the client sends. Whatever the
// cuts, the requests must be the same as for the stream taken in receives as
// large as possible, in the order they were sent; each is 1 to 4,096 bytes,
// begins with no blank line, and ends with the empty line of its headers
// unless it fills the room. What the client sends between them is only
// blank lines.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "tests/fuzz/capture.h"

using namespace nimbus;

namespace {

// The requests of the stream, received in pieces of at most `cut` bytes
// (as many as the room takes for 0), the cuts drawn from the seed.
std::vector<std::string> Frame(std::string_view stream, uint8_t seed) {
  RequestFramer framer;
  std::vector<std::string> requests;
  uint32_t state = seed * 2654435761u + 1;
  size_t at = 0;
  while (at < stream.size()) {
    size_t cut = framer.SpaceLeft();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      cut = std::min<size_t>(cut, 1 + (state >> 16) % 64);
    }
    FUZZ_CHECK(cut > 0, "no room left with %zu bytes held", framer.Held());
    cut = std::min(cut, stream.size() - at);
    std::memcpy(framer.Space(), stream.data() + at, cut);
    framer.Received(cut);
    at += cut;
    for (std::string_view r; !(r = framer.Next()).empty(); framer.Done()) {
      FUZZ_CHECK(r.data()[r.size()] == '\0', "a request not terminated");
      requests.emplace_back(r);
    }
  }
  const std::string_view rest = framer.Next(true);
  if (!rest.empty()) requests.emplace_back(rest);
  return requests;
}

bool EndsWithEmptyLine(const std::string& r) {
  return (r.size() >= 2 && r.compare(r.size() - 2, 2, "\n\n") == 0) ||
         (r.size() >= 3 && r.compare(r.size() - 3, 3, "\n\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> cut = Frame(stream, data[0]);
  const std::vector<std::string> whole = Frame(stream, 0);
  FUZZ_CHECK(cut == whole, "%zu requests in pieces, %zu whole", cut.size(), whole.size());

  size_t at = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    const std::string& r = whole[i];
    const bool last = i + 1 == whole.size();
    FUZZ_CHECK(!r.empty() && r.size() <= RequestFramer::kRoom, "a request of %zu bytes", r.size());
    FUZZ_CHECK(r[0] != '\r' && r[0] != '\n', "a request that begins with a blank line");
    FUZZ_CHECK(EndsWithEmptyLine(r) || r.size() == RequestFramer::kRoom || last,
               "request %zu of %zu bytes ends before its headers", i, r.size());
    while (at < stream.size() && (stream[at] == '\r' || stream[at] == '\n')) ++at;
    FUZZ_CHECK(stream.substr(at, r.size()) == r, "request %zu is not the stream's next bytes", i);
    at += r.size();
  }
  while (at < stream.size() && (stream[at] == '\r' || stream[at] == '\n')) ++at;
  FUZZ_CHECK(at == stream.size(), "%zu bytes of the stream in no request", stream.size() - at);
  return 0;
}
