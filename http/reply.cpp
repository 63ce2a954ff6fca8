#include "http/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace nimbus {

Reply::Reply() : text_(new char[kReplyRoom]()) {}

bool Reply::Append(const char* format, ...) {
  if (full_) return false;
  const size_t room = kReplyRoom - used_;
  va_list args;
  va_start(args, format);
  const int wrote = std::vsnprintf(text_.get() + used_, room, format, args);
  va_end(args);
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

void Reply::SendTo(int socket) const { (void)SendWhole(socket, text_.get(), used_); }

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

long SendWhole(int socket, const void* bytes, size_t count) {
  const char* at = static_cast<const char*>(bytes);
  size_t sent = 0;
  while (sent < count) {
    long n = platform::SocketSend(socket, at + sent, count - sent, 0);
    if (n < 0 && platform::IsInterrupted(platform::LastSocketError())) continue;
    if (n <= 0) return static_cast<long>(n);
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(sent);
}

}  // namespace nimbus
