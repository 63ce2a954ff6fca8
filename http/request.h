// Request parsing and the routes of the HTTP/RTSP server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/reply.h"
#include "platform/decimal.h"

namespace nimbus {

// The methods an RTSP client may use, as the server announces them.
constexpr char kPublicMethods[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE";

// What the handler takes from one request.
struct Request {
  std::string method;         // first word of the request line
  std::string url;            // second word
  std::string protocol;       // third word
  std::string host;           // "Host: %s"
  uint32_t cseq = 0;          // "CSeq: %u"
  uint32_t session = 0;       // "Session: %u", else the clock value given
  bool sessionGiven = false;  // whether a "Session:" header set it
  // "Transport:" and the rest of its line after the blanks; none without one.
  std::optional<std::string> transport;
};

// The request line is read as three words; then every line, starting with
// the request line itself, is tried for the three headers. Header names match
// exactly, case included; any white space (or none) may follow the colon. A
// line is the run of printable ASCII at the position, and the next one starts
// two bytes after it (over CR LF). Nothing past text.size() is read, and a
// NUL byte ends whatever word or number it meets.
Request ParseRequest(std::string_view text, uint32_t defaultSession);

// The "%u" of the text scans (platform/decimal.h).
using platform::ScanUnsigned;
// A run of characters other than white space, after any white space; false
// when there is none.
bool ScanWord(std::string_view& text, std::string& word);
// Consumes `prefix` when the text begins with it.
bool ScanLiteral(std::string_view& text, std::string_view prefix);

// The shared 200 header, not closed: pages begin with "\r\n".
void AppendOkHeader(Reply& reply, const char* contentType);

// Routes. Each page route composes its page after the 200 header.
void ServeFrameset(Reply& reply);
void ServeStatusBar(Reply& reply);
// The query is the URL text right after "list.htm" (or after "set_ch.htm").
void ServeList(std::string_view query, Reply& reply);
void ServeSwitch(std::string_view query, Reply& reply);

// The catalogue as an M3U playlist, each entry a URL that tunes its channel.
void ServePlaylist(const Request& request, int socket, Reply& reply);

// The channel that a URL's "?chid=" asks to tune; 0 for none (no query, no
// digits, or 0), kChannelIdOutOfRange for a number past 32 bits.
constexpr uint64_t kChannelIdOutOfRange = uint64_t{UINT32_MAX} + 1;
uint64_t RequestedChannel(std::string_view url);
// Whether the catalogue knows the channel, so that it can be tuned.
bool ChannelKnown(uint32_t channelId);
// The same for an id as RequestedChannel reads it.
bool ChannelTunable(uint64_t channelId);

// The live stream on this socket; returns when the stream has ended. A URL
// with a channel id tunes that channel after the client has been admitted.
void ServeStream(const Request& request, int socket);

enum class RtspMethod { Options, Pause, Play, Teardown, Setup, Describe, GetParameter };
// The reply to an RTSP request on a connection with this link. A request
// that names a session that is not the peer's, a TEARDOWN that names none,
// or a second session on one connection, is answered 454 and changes
// nothing; without a Session header the connection's own session is used,
// given on the first request that needs one.
void ServeRtsp(RtspMethod method, const Request& request, RtspLink& link, Reply& reply);
// Whether a Transport header value offers multicast delivery in any of its
// comma-separated transports (a ";multicast" parameter, in any case).
bool OffersMulticast(std::string_view transport);
// Whether the method word is one of those that are answered as RTSP.
bool IsRtspMethod(std::string_view method);
// How many of the bytes a connection holds its next request takes, or 0
// while more must be received: up to the empty line that closes its headers
// (CR LF or a bare LF), or all the bytes once they fill the room of the
// receive buffer. Requests of any method alike.
size_t NextRequestLength(std::string_view held, size_t room);

// Cuts what a connection receives into requests, in order, however the bytes
// were cut into segments: a receive goes into Space(), then Next() gives each
// whole request (terminated after its bytes while it is out) until it gives
// none, and Done() drops it. Blank lines between requests are stepped over.
class RequestFramer {
 public:
  static constexpr size_t kRoom = 4096;
  RequestFramer() : buffer_(new char[kRoom + 1]()) {}
  char* Space() { return buffer_.get() + held_; }
  size_t SpaceLeft() const { return kRoom - held_; }
  void Received(size_t count);
  // The next whole request, or nothing while more must come. With ended
  // (the client has closed its side), what is held is the request.
  std::string_view Next(bool ended = false);
  void Done();
  size_t Held() const { return held_; }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t held_ = 0;
  size_t out_ = 0;  // the length of the request given out, 0 for none
  char after_ = 0;  // the byte its terminator took the place of
};

}  // namespace nimbus
