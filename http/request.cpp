// HandleHttpRequest: the request line, three headers, and routing by method
// and URL. HTTP and RTSP share the port and this parser.
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "http/http_server.h"
#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/ingest.h"

namespace nimbus {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsPrintable(char c) {
  return c >= 0x20 && c <= 0x7E;
}

// The text up to its first NUL: what a C string scan at this point would see.
std::string_view UpToNul(std::string_view text) {
  size_t end = text.find('\0');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

void SkipSpace(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  text.remove_prefix(i);
}

// "Name: %u" / "Name: %s" at the start of the text.
bool MatchNumberHeader(std::string_view text, std::string_view name, uint32_t& value) {
  if (!ScanLiteral(text, name)) return false;
  uint32_t parsed;
  if (!ScanUnsigned(text, parsed)) return false;
  value = parsed;
  return true;
}

bool MatchWordHeader(std::string_view text, std::string_view name, std::string& value) {
  if (!ScanLiteral(text, name)) return false;
  std::string word;
  if (!ScanWord(text, word)) return false;
  value = std::move(word);
  return true;
}

// "Name:" and the rest of the line after any blanks.
void MatchLineHeader(std::string_view line, std::string_view name,
                     std::optional<std::string>& value) {
  if (!ScanLiteral(line, name)) return;
  SkipSpace(line);
  value = std::string(line);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void Send404(const Request& request, Reply& reply) {
  reply.Append(
      "HTTP/1.0 404 Not Found\r\n\r\n<html><title>Error 404 Not Found</title><H2>Error 404 - URL "
      "'http://%s%s' not found on this server</H2></html>",
      EscapeHtml(request.host).c_str(), EscapeHtml(request.url).c_str());
}

// The RTSP methods, tested in this order. GET_PARAMETER is what players send
// to keep their session alive.
const RtspMethod* FindRtspMethod(std::string_view name) {
  static constexpr struct {
    const char* name;
    RtspMethod method;
  } kRtspMethods[] = {
      {"OPTIONS", RtspMethod::Options},
      {"PAUSE", RtspMethod::Pause},
      {"PLAY", RtspMethod::Play},
      {"TEARDOWN", RtspMethod::Teardown},
      {"SETUP", RtspMethod::Setup},
      {"DESCRIBE", RtspMethod::Describe},
      {"GET_PARAMETER", RtspMethod::GetParameter},
  };
  for (const auto& entry : kRtspMethods)
    if (name == entry.name) return &entry.method;
  return nullptr;
}

// The current channel's name from the channel table, copied with a bound.
std::string CurrentChannelName() {
  const char* name = ChannelName(CurrentChannelIndex());
  return std::string(name, strnlen(name, kEntryNameSize - 1));
}

}  // namespace

bool OffersMulticast(std::string_view transport) {
  while (!transport.empty()) {
    const size_t end = std::min(transport.find_first_of(",;"), transport.size());
    std::string_view parameter = transport.substr(0, end);
    while (!parameter.empty() && IsSpace(parameter.front())) parameter.remove_prefix(1);
    while (!parameter.empty() && IsSpace(parameter.back())) parameter.remove_suffix(1);
    constexpr std::string_view kMulticast = "multicast";
    if (parameter.size() == kMulticast.size() &&
        std::equal(parameter.begin(), parameter.end(), kMulticast.begin(),
                   [](char a, char b) { return (a | 0x20) == b; }))
      return true;
    transport.remove_prefix(std::min(end + 1, transport.size()));
  }
  return false;
}

bool IsRtspMethod(std::string_view method) {
  return FindRtspMethod(method) != nullptr;
}

// A request ends after the empty line that closes its headers (CR LF or a
// bare LF), however many segments it came in, or takes all the bytes once
// they fill the room; RTSP requests sent together are answered one by one.
size_t NextRequestLength(std::string_view held, size_t room) {
  // A line feed, an optional carriage return, a line feed: an empty line.
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i] != '\n') continue;
    size_t next = i + 1;
    if (next < held.size() && held[next] == '\r') ++next;
    if (next < held.size() && held[next] == '\n') return next + 1;
  }
  return held.size() >= room ? held.size() : 0;
}

void RequestFramer::Received(size_t count) {
  held_ += std::min(count, SpaceLeft());
  buffer_[held_] = '\0';
}

std::string_view RequestFramer::Next(bool ended) {
  if (out_ != 0) return {};
  size_t skip = 0;
  while (skip < held_ && (buffer_[skip] == '\r' || buffer_[skip] == '\n')) ++skip;
  held_ -= skip;
  std::memmove(buffer_.get(), buffer_.get() + skip, held_);
  buffer_[held_] = '\0';
  size_t length = held_ > 0 ? NextRequestLength({buffer_.get(), held_}, kRoom) : 0;
  if (length == 0 && ended) length = held_;
  if (length == 0) return {};
  out_ = length;
  after_ = buffer_[length];
  buffer_[length] = '\0';
  return {buffer_.get(), length};
}

void RequestFramer::Done() {
  if (out_ == 0) return;
  buffer_[out_] = after_;
  held_ -= out_;
  std::memmove(buffer_.get(), buffer_.get() + out_, held_);
  buffer_[held_] = '\0';
  out_ = 0;
}

bool ScanWord(std::string_view& text, std::string& word) {
  SkipSpace(text);
  size_t i = 0;
  while (i < text.size() && !IsSpace(text[i])) ++i;
  if (i == 0) return false;
  word.assign(text.substr(0, i));
  text.remove_prefix(i);
  return true;
}

bool ScanLiteral(std::string_view& text, std::string_view prefix) {
  if (!StartsWith(text, prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

Request ParseRequest(std::string_view text, uint32_t defaultSession) {
  Request request;
  request.session = defaultSession;

  std::string_view line = UpToNul(text);
  if (ScanWord(line, request.method) && ScanWord(line, request.url))
    ScanWord(line, request.protocol);

  size_t position = 0;
  while (position < text.size()) {
    std::string_view at = UpToNul(text.substr(position));
    size_t length = 0;
    while (length < at.size() && IsPrintable(at[length])) ++length;
    MatchNumberHeader(at, "CSeq:", request.cseq);
    if (MatchNumberHeader(at, "Session:", request.session)) request.sessionGiven = true;
    MatchWordHeader(at, "Host:", request.host);
    MatchLineHeader(at.substr(0, length), "Transport:", request.transport);
    position += length + 2;
  }
  return request;
}

void AppendOkHeader(Reply& reply, const char* contentType) {
  reply.Append(
      "HTTP/1.0 200 OK\r\nServer: %s\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
      "Connection: close\r\nContent-Type: %s\r\n",
      kServerTag, contentType);
}

RtspLink LinkOf(int socket) {
  RtspLink link;
  sockaddr_storage address{};
  platform::SocketLength size = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.ss_family == AF_INET)
    link.peer = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr;
  return link;
}

bool HandleHttpRequest(const char* text, size_t length, int socket) {
  RtspLink link = LinkOf(socket);
  return HandleHttpRequest(text, length, socket, link);
}

bool HandleHttpRequest(const char* text, size_t length, int socket, RtspLink& link) {
  const uint32_t clock = static_cast<uint32_t>(MicrosecondClock());
  const Request request = ParseRequest(std::string_view(text, length), clock);
  Reply reply;

  if (request.method == "GET") {
    if (request.url.size() < 2) {
      ServeFrameset(reply);
    } else {
      std::string_view path = std::string_view(request.url).substr(1);
      const std::string channel = CurrentChannelName();
      if (ScanLiteral(path, "set_ch.htm")) {
        ServeSwitch(path, reply);
      } else if (ScanLiteral(path, "list.htm")) {
        ServeList(path, reply);
      } else if (StartsWith(path, "playlist.m3u")) {
        ServePlaylist(request, socket, reply);
      } else if ((!channel.empty() && StartsWith(path, channel)) ||
                 StartsWith(path, "dvbcore.mp")) {
        // A stream URL that names a channel the catalogue does not know is
        // not found, rather than the wrong channel.
        const uint64_t asked = RequestedChannel(request.url);
        if (asked != 0 && !ChannelTunable(asked)) {
          Send404(request, reply);
          reply.SendTo(socket);
          return false;
        }
        ServeStream(request, socket);
        return false;
      } else {
        Send404(request, reply);
      }
    }
  } else if (const RtspMethod* method = FindRtspMethod(request.method)) {
    ServeRtsp(*method, request, link, reply);
    reply.SendTo(socket);
    return true;
  } else if (request.protocol == "RTSP/1.0") {
    reply.Append("RTSP/1.0 405 Method Not Allowed\r\nAllow: %s\r\n\r\n", kPublicMethods);
  } else {
    reply.Append("HTTP/1.0 405 Method Not Allowed\r\n\r\n");
  }
  reply.SendTo(socket);
  return false;
}

}  // namespace nimbus
