// The browser interface: frameset, status bar, favourite groups and the
// paged channel lists of a group.
#include <algorithm>
#include <cstring>

#include "channels/sub_plugin.h"
#include "channels/switch.h"
#include "http/request.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

// HandleHttpRequest matches this name and the next as literals of its own, so a change made here
// alone would leave the links pointing at URLs that no longer reach their pages.
constexpr char kSwitchPage[] = "set_ch.htm";
constexpr char kListPage[] = "list.htm";
// A page that holds this many entries counts as full, and AppendNavigation then offers a next
// page.
constexpr uint32_t kChannelsPerPage = 80;
constexpr uint32_t kPageCellsPerRow = 16;
constexpr size_t kMaxNameInUrl = 3 * (sizeof(ChannelListEntry::name) - 1);

const char* RowColour(size_t i) {
  return i % 2 == 0 ? "#FCDDFF" : "#E6FFED";
}

// A name from the sub-plug-in's record, at most 64 characters.
std::string_view RawName(const ChannelListEntry& entry) {
  // The bound keeps a name without a terminator inside its array. The view points into the entry,
  // so it must not outlive the record.
  return std::string_view(entry.name, strnlen(entry.name, sizeof entry.name - 1));
}
// The same, escaped as page text.
std::string EntryName(const ChannelListEntry& entry) {
  return EscapeHtml(RawName(entry));
}

// The record's own count is not relied on: -1 becomes 0 and 500 becomes 80, so the loops over
// entries stay within one page.
size_t EntryCount(const ChannelListRecord& record) {
  return static_cast<size_t>(std::clamp<int32_t>(record.count, 0, kChannelsPerPage));
}

// Both limits are exclusive: 81 and above give the dark green, 51 to 80 the light green, 50 and
// below the yellow.
const char* SignalColour(uint16_t level) {
  if (level > 80) return "#008200";
  if (level > 50) return "#8ACC00";
  return "#CCCC00";
}

// `name` is the group's name as a link carries it (percent-encoded).
void AppendNavigation(Reply& reply, uint32_t favid, uint32_t page, size_t count,
                      const std::string& name) {
  // Whether more follows is judged by a full page of 80 entries, not by the group's page count.
  // Page numbers start at 0, and the test for a previous page keeps page - 1 from wrapping.
  const bool next = count == kChannelsPerPage;
  const bool previous = page >= 1;
  if (next && !previous) {
    reply.Append(
        "<center style='font-size:8pt;'><a href='/%s?favid=%u&p=%u&name=%s'>Next page "
        "&gt;&gt;</a></center>",
        kListPage, favid, page + 1, name.c_str());
  } else if (next && previous) {
    reply.Append(
        "<center style='font-size:8pt;'><a href='/%s?favid=%u&p=%u&name=%s'>&lt;&lt; Prev "
        "page</a>&nbsp; &nbsp;<a href='/%s?favid=%u&p=%u&name=%s'>Next page "
        "&gt;&gt;</a></center>",
        kListPage, favid, page - 1, name.c_str(), kListPage, favid, page + 1, name.c_str());
  } else if (previous) {
    reply.Append(
        "<center style='font-size:8pt;'><a href='/%s?favid=%u&p=%u&name=%s'>&lt;&lt; Prev "
        "page</a></center>",
        kListPage, favid, page - 1, name.c_str());
  }
}

void ServeFavourites(Reply& reply) {
  // The caller's header stops after its last field, so the CR LF that opens the page is the empty
  // line that ends the headers. Without it the browser would read the HTML as header text.
  reply.AppendText(
      "\r\n<html><head><title>Favorite groups list</title></head><body bgcolor='#D9E7FF'>"
      "<center><H3>Favorite groups list</H3><table width='60%' border=0 cellSpacing=1 "
      "cellPadding=0 bgColor='#4A086B' align='center'><tr><td><table width='100%' border=0 "
      "cellSpacing=1 cellPadding=3>");
  ChannelListRecord record{};
  record.count = 0;
  // When the call gives 0, the table stays empty but the page is still closed properly.
  if (SubGetFavList(&record) != 0) {
    const size_t count = EntryCount(record);
    for (size_t i = 0; i < count && !reply.Full(); ++i) {
      const ChannelListEntry& entry = record.entries[i];
      // The link is built from the raw name, not the escaped one: "A&B" travels as A%26B and is
      // shown as A&amp;B. Encoding also turns an apostrophe into %27, so a name cannot end the
      // quoted href.
      reply.Append("<tr bgColor='%s'><td><a href='/%s?favid=%u&p=0&name=%s'>%s</a></td></tr>",
                   RowColour(i), kListPage, entry.id, PercentEncode(RawName(entry)).c_str(),
                   EntryName(entry).c_str());
    }
  }
  reply.AppendText("</table></td></tr></table></center>");
  reply.AppendText("</body></html>");
}

// The group's name is written escaped as text and percent-encoded in links.
void ServeChannels(Reply& reply, uint32_t favid, uint32_t page, std::string_view groupName) {
  const std::string shown = EscapeHtml(groupName);
  const std::string name = PercentEncode(groupName);
  ChannelListRecord record{};
  record.count = 0;
  // One call gives both the group's number of pages, as its result, and the entries of the
  // requested page, in the record.
  const int32_t pageCount = SubGetChList(favid, &record, page);
  // A negative page count is as unusable as 0.
  if (pageCount <= 0) {
    reply.Append(
        "\r\n<html><head><title>%s</title></head><body bgcolor='#D9E7FF'><center><H3>Some error "
        "are detected while reading or parsing database.</H3></center>",
        kServerTag);
    reply.Append("<center><a href='/%s'>Favorite groups list</a></center>", kListPage);
    reply.AppendText("</body></html>");
    return;
  }
  reply.Append(
      "\r\n<html><head><title>%s</title></head><body bgcolor='#D9E7FF'><center><H1 "
      "style='font-family:Comic Sans MS'>%s</H1><br>",
      shown.c_str(), shown.c_str());

  if (pageCount > 1) {
    reply.AppendText(
        "<center><font size='+1'><b>Pages:</b></font><table style='font-size:8pt;'><tr>");
    // A full buffer ends the index, so an absurd page count costs nothing.
    for (uint32_t i = 0; i < static_cast<uint32_t>(pageCount) && !reply.Full(); ++i) {
      // Pages count from 0 in URLs and from 1 on screen, with at least two digits: p=0 is shown as
      // [01]. The current page is bold and has no link.
      if (i == page)
        reply.Append("<td><b>[%.2u]</b></td>", i + 1);
      else
        reply.Append("<td><a href='/%s?favid=%u&p=%u&name=%s'>[%.2u]</a></td>", kListPage, favid, i,
                     name.c_str(), i + 1);
      // A new row starts after each 16 cells, first after i = 15.
      if ((i + 1) % kPageCellsPerRow == 0) reply.AppendText("</tr><tr>");
    }
    reply.AppendText("</tr></table></center>");
  }

  const size_t count = EntryCount(record);
  AppendNavigation(reply, favid, page, count, name);
  reply.Append("<center style='font-size:8pt;'><a href='/%s'>Favorite groups list</a></center><br>",
               kListPage);
  reply.AppendText(
      "<table width='70%' border=0 cellSpacing=1 cellPadding=0 bgColor='#4A086B' "
      "align='center'><tr><td><table width='100%' border=0 cellSpacing=1 cellPadding=3>");
  for (size_t i = 0; i < count && !reply.Full(); ++i) {
    const ChannelListEntry& entry = record.entries[i];
    // Bit 2 outranks bit 1: flags 3 gives a blank, 1 gives V and 0 gives R. Bit 4 alone picks the
    // cell's colour, so flags 5 gives V on red.
    const char* marker = (entry.flags & 2) ? "&nbsp;" : (entry.flags & 1) ? "V" : "R";
    // The target is the frame that ServeFrameset names 'top', so choosing a channel reloads the
    // status bar while the list stays in view.
    reply.Append(
        "<tr bgColor='%s'><td width=9 bgColor='%s'><center>%s</center></td><td>&nbsp;&nbsp;&nbsp;"
        "<a href='/%s?chid=%u' target='top'>%s</a></td></tr>",
        RowColour(i), (entry.flags & 4) ? "#D50000" : "#00BF00", marker, kSwitchPage, entry.id,
        EntryName(entry).c_str());
  }
  reply.AppendText("</table></td></tr></table></center><br>");
  AppendNavigation(reply, favid, page, count, name);
  reply.Append("<center style='font-size:8pt;'><a href='/%s'>Favorite groups list</a></center>",
               kListPage);
  reply.AppendText("</body></html>");
}

}  // namespace

// Each frame is fetched by a request of its own. The top one asks for the switch page without a
// query, which changes no channel and just gives the status bar.
void ServeFrameset(Reply& reply) {
  AppendOkHeader(reply, "text/html");
  reply.Append(
      "\r\n<html><head><title>%s</title></head><frameset rows='40,*' border=0><frame "
      "name='top' src='%s' scrolling=no noresize=noresize><frame name='bottom' "
      "src='%s'><noframes><body><center>Sorry, need Browser with frames "
      "support.</center></body></noframes></frameset></html>",
      kServerTag, kSwitchPage, kListPage);
}

void ServeStatusBar(Reply& reply) {
  // Zeroed first, so a call that writes nothing leaves the signal at 0 and the page says NO
  // SIGNAL.
  uint8_t tuner[kTunerRecordSize] = {};
  DVBGetTunerInfo(tuner);
  uint32_t signal;
  uint16_t level;
  // Copied byte by byte because the record is a plain byte array, which need not be aligned for
  // wider integers.
  std::memcpy(&signal, tuner + 4, sizeof signal);
  std::memcpy(&level, tuner + 24, sizeof level);

  AppendOkHeader(reply, "text/html");
  if (signal != 0) {
    const char* name = ChannelName(CurrentChannelIndex());
    const std::string shown = EscapeHtml(std::string_view(name, strnlen(name, kEntryNameSize - 1)));
    // The link ends in .mpa for an audio-only service and .mpg otherwise; HandleHttpRequest tests
    // only the part up to "dvbcore.mp", so both reach the stream.
    reply.Append(
        "\r\n<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>%s</title></head>"
        "<body bgcolor='%s' TOPMARGIN=0><center><H1><a href='/dvbcore.mp%c'>%s</a><H1></center>"
        "</body></html>",
        kServerTag, SignalColour(level), ServiceKind.Load() == Service::kAudioOnly ? 'a' : 'g',
        shown.c_str());
  } else {
    reply.Append(
        "\r\n<html><head><META HTTP-EQUIV='pragma' content='no-cache'><title>%s</title></head>"
        "<body bgcolor='#C60000' text='#FFFFFF' TOPMARGIN=0><center><H1>NO SIGNAL<H1></center>"
        "</body></html>",
        kServerTag);
  }
}

// A channel the catalogue does not know costs no switch.
void ServeSwitch(std::string_view query, Reply& reply) {
  // The query is what follows the page name: "?chid=12" gives 12, anything else gives 0 and no
  // switch. ChannelTunable refuses ids past 32 bits, so the cast below loses nothing.
  const uint64_t channelId = query.substr(0, 6) == "?chid=" ? RequestedChannel(query) : 0;
  if (channelId != 0 && ChannelTunable(channelId))
    SwitchChannel(static_cast<uint32_t>(channelId), true);
  // Sent whether or not a switch was asked for or made.
  ServeStatusBar(reply);
}

void ServeList(std::string_view query, Reply& reply) {
  AppendOkHeader(reply, "text/html");
  if (SubPluginLoaded.Load() == 0) {
    // This text goes through printf formatting, so each percent sign that should show is doubled.
    reply.Append(
        "\r\n<html><head><title>%s</title></head><body bgcolor='#D9E7FF'><center><H3>The "
        "compatible list of channels is not found or you have not copied subplugins (ch_*.dll) "
        "to <b>%%DVBCore DIR%%\\Plugins\\NRL</b> folder.</H3></center></body></html>",
        kServerTag);
    return;
  }
  // "?favid=%u&p=%u&name=%s": reading stops at the first field that does
  // not match.
  uint32_t favid = 0, page = 0;
  std::string name;
  // Without a group number the list of groups is served. "?favid=7" alone gives page 0 and an
  // empty name; "?favid=7&p=2&name=News" fills all three.
  if (!(ScanLiteral(query, "?favid=") && ScanUnsigned(query, favid))) {
    ServeFavourites(reply);
    return;
  }
  if (ScanLiteral(query, "&p=") && ScanUnsigned(query, page) && ScanLiteral(query, "&name="))
    ScanWord(query, name);
  // A group's name has at most 64 characters, three each when
  // percent-encoded; a longer one is cut, so that the page stays whole. A
  // browser sends the name percent-encoded; the page shows the name itself.
  if (name.size() > kMaxNameInUrl) name.resize(kMaxNameInUrl);
  // Decoded here, since ServeChannels escapes the name for the page and encodes it anew for its
  // links; passing it on still encoded would encode it twice.
  ServeChannels(reply, favid, page, PercentDecode(name));
}

}  // namespace nimbus
