/*
 * Composes replies in one fixed heap buffer, converts text for HTML and URLs, and sends bytes
 * whole. Both append methods write at the used length and advance it only when a piece fits, and
 * they share a flag that, once set, refuses later pieces. Sending passes exactly the used length
 * to the socket, without the terminator.
 */
#include "http/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"
#include "platform/tcp_server.h"

namespace nimbus {
namespace {

constexpr int kSendNoProgressMs = 10000;

}  // namespace

// The zeroed buffer makes the text a valid empty string before the first append.
Reply::Reply() : text_(new char[kReplyRoom]()) {}

bool Reply::Append(const char* format, ...) {
  if (full_) return false;
  const size_t room = kReplyRoom - used_;
  va_list args;
  va_start(args, format);
  const int wrote = std::vsnprintf(text_.get() + used_, room, format, args);
  va_end(args);
  // vsnprintf returns the length it needed without the terminator, so a result equal to the room
  // is already cut. With 6 bytes left, 5 characters fit and 6 do not. The new terminator hides the
  // part already written.
  if (wrote < 0 || static_cast<size_t>(wrote) >= room) {
    text_[used_] = '\0';
    full_ = true;
    return false;
  }
  used_ += static_cast<size_t>(wrote);
  return true;
}

bool Reply::AppendText(std::string_view text) {
  if (full_ || text.size() >= kReplyRoom - used_) {
    full_ = true;
    return false;
  }
  std::memcpy(text_.get() + used_, text.data(), text.size());
  used_ += text.size();
  text_[used_] = '\0';
  return true;
}

void Reply::SendTo(int socket) const {
  (void)SendWhole(socket, text_.get(), used_);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so bytes from 0x80 up give table indexes 0 to 15: 0xE9 becomes "%E9".
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter "J"; the loop then skips both digits.
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    if (c != '\0') out += c;
  }
  return out;
}

long SendWhole(int socket, const void* bytes, size_t count) {
  // A client that takes nothing for this long has stopped reading.
  return platform::SendAll(socket, bytes, count, kSendNoProgressMs);
}

}  // namespace nimbus
