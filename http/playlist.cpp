// An M3U playlist of the catalogue for IPTV players: one entry per channel,
// each a stream URL that tunes that channel first.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channels/sub_plugin.h"
#include "http/request.h"
#include "platform/socket.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr uint32_t kChannelsPerPage = 80;
// Pages read per group; with the reply's room this bounds the work that one
// request can cause.
constexpr uint32_t kMaxPagesPerGroup = 64;
constexpr size_t kMaxHostLength = 255;

size_t EntryCount(const ChannelListRecord& record) {
  return static_cast<size_t>(std::clamp<int32_t>(record.count, 0, kChannelsPerPage));
}

// A record's name as playlist text: control characters dropped, and in an
// attribute the double quotation mark (which would end it) turned into an
// apostrophe.
std::string PlaylistText(const ChannelListEntry& entry, bool attribute) {
  std::string out;
  for (size_t i = 0; i < sizeof entry.name && entry.name[i] != '\0'; ++i) {
    const char c = entry.name[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    out += attribute && c == '"' ? '\'' : c;
  }
  return out;
}

// The Host header when it is a plain host name or address with an optional
// port; otherwise the address and port the client reached.
std::string ServerAuthority(const Request& request, int socket) {
  const std::string& host = request.host;
  const bool plain = !host.empty() && host.size() <= kMaxHostLength &&
                     std::all_of(host.begin(), host.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                              c == '[' || c == ']';
                     });
  if (plain) return host;
  sockaddr_in local{};
  char address[INET_ADDRSTRLEN] = "127.0.0.1";
  uint32_t port = Settings.HTTP_PORT.Load();
  if (platform::LocalAddress(socket, &local) && local.sin_family == AF_INET) {
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    port = ntohs(local.sin_port);
  }
  return std::string(address) + ":" + std::to_string(port);
}

}  // namespace

uint64_t RequestedChannel(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return 0;
  std::string_view rest = url.substr(query);
  if (!ScanLiteral(rest, "?chid=")) return 0;
  // Digits only, and no wrap: an id past 32 bits names no channel.
  uint64_t channelId = 0;
  for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    channelId = channelId * 10 + static_cast<uint64_t>(rest[i] - '0');
    if (channelId > UINT32_MAX) return kChannelIdOutOfRange;
  }
  return channelId;
}

bool ChannelTunable(uint64_t channelId) {
  return channelId <= UINT32_MAX && ChannelKnown(static_cast<uint32_t>(channelId));
}

// The sub-plug-in gives tuning data only for channels it lists; they are
// written into a scratch block, never into the host's.
bool ChannelKnown(uint32_t channelId) {
  if (SubPluginLoaded.Load() == 0 || channelId == 0) return false;
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kHostParamBlockSize]());
  return SubFillTpInfo(channelId, scratch.get()) != 0;
}

void ServePlaylist(const Request& request, int socket, Reply& reply) {
  AppendOkHeader(reply, "audio/x-mpegurl");
  reply.AppendText("\r\n#EXTM3U\n");
  const std::string authority = ServerAuthority(request, socket);
  if (SubPluginLoaded.Load() == 0) {
    // No catalogue and no switching: the service that plays.
    reply.Append("#EXTINF:-1,%s\nhttp://%s/dvbcore.mpg\n", ChannelName(CurrentChannelIndex()),
                 authority.c_str());
    return;
  }
  ChannelListRecord groups{};
  groups.count = 0;
  if (SubGetFavList(&groups) == 0) return;
  // A channel in several groups is listed once, under its first group.
  std::vector<uint32_t> listed;
  ChannelListRecord page{};
  for (size_t g = 0; g < EntryCount(groups) && !reply.Full(); ++g) {
    const ChannelListEntry& group = groups.entries[g];
    if (group.id == 0) continue;
    const std::string groupTitle = PlaylistText(group, true);
    uint32_t pages = 1;
    for (uint32_t p = 0; p < pages && p < kMaxPagesPerGroup && !reply.Full(); ++p) {
      page.count = 0;
      const int32_t count = SubGetChList(group.id, &page, p);
      if (count <= 0) break;
      pages = static_cast<uint32_t>(count);
      for (size_t i = 0; i < EntryCount(page) && !reply.Full(); ++i) {
        const ChannelListEntry& channel = page.entries[i];
        if (channel.id == 0 || std::find(listed.begin(), listed.end(), channel.id) != listed.end())
          continue;
        // One piece per entry, so a playlist cut at the reply's room ends
        // with a whole entry.
        if (!reply.Append("#EXTINF:-1 group-title=\"%s\",%s\nhttp://%s/dvbcore.mpg?chid=%u\n",
                          groupTitle.c_str(), PlaylistText(channel, false).c_str(),
                          authority.c_str(), channel.id))
          break;
        listed.push_back(channel.id);
      }
    }
  }
}

}  // namespace nimbus
