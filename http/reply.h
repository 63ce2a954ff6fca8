// Replies of the HTTP/RTSP server: a bounded text buffer, HTML escaping and
// whole sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbus {

constexpr size_t kReplyRoom = 65536;

// A reply composed piece by piece into 65,536 bytes (terminator included).
// A piece that does not fit whole is not written, and every later piece is
// refused as well, so the text stays a clean prefix of the full reply.
class Reply {
 public:
  Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // printf-style; false (and nothing written) once the buffer is full.
  bool Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Literal text, written as it stands (no format conversions).
  bool AppendText(std::string_view text);
  bool Full() const { return full_; }
  const char* Text() const { return text_.get(); }
  size_t Size() const { return used_; }
  // One send of the whole text; the result is not needed by the routes.
  void SendTo(int socket) const;

 private:
  std::unique_ptr<char[]> text_;
  size_t used_ = 0;
  bool full_ = false;
};

// The five characters that change the meaning of HTML text or of a quoted
// attribute, written as character references.
std::string EscapeHtml(std::string_view text);

// A value for a URL: every byte but the unreserved ones of RFC 3986
// (letters, digits, "-", ".", "_", "~") written as %XX.
std::string PercentEncode(std::string_view text);
// A value read from a URL's query: %XX (two hex digits) gives that byte and
// "+" a blank; a "%" without two hex digits stays as it is. NUL bytes are
// dropped.
std::string PercentDecode(std::string_view text);

// Sends all bytes (retrying after a signal or a partial send); returns the
// bytes sent, or the failing send's result (0 or less) when one fails, or
// -1 when the client takes no byte for 10 s. Never raises SIGPIPE.
long SendWhole(int socket, const void* bytes, size_t count);

}  // namespace nimbus
