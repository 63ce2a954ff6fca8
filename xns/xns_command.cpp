// XNS command dispatch, share listing and file reading.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channels/sub_plugin.h"
#include "channels/switch.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "platform/thread.h"
#include "plugin/state.h"
#include "stream/consumer.h"
#include "xns/xns_protocol.h"

namespace nimbus {
namespace {

constexpr std::string_view kGreeting = "HELLO XSTREAM 6.0";
constexpr std::string_view kGreetingReply = "HELLO XBOX!";
constexpr std::string_view kSharesOpen = "<SHARES>\n";
constexpr std::string_view kSharesClose = "</SHARES>";
constexpr size_t kMaxFields = 3;
constexpr uint16_t kNoCurrentIndex = 0xFFFF;

// Blanks after the text up to 32 bytes, or the text's first 32 bytes.
void FillLine(char* out, std::string_view text) {
  size_t n = std::min(text.size(), kXnsLineSize);
  std::memcpy(out, text.data(), n);
  std::memset(out + n, ' ', kXnsLineSize - n);
}

void FillNumberLine(char* out, long long number, const char* tail) {
  char text[kXnsLineSize + 1];
  int n = std::snprintf(text, sizeof text, "%lld %s", number, tail);
  FillLine(out, std::string_view(text, std::min<size_t>(std::max(n, 0), kXnsLineSize)));
}

XnsOutcome Line(XnsReply& reply, std::string_view text) {
  FillLine(reply.line, text);
  reply.lineLength = kXnsLineSize;
  reply.outcome = XnsOutcome::Line;
  return reply.outcome;
}

XnsOutcome Greeting(XnsReply& reply) {
  std::memcpy(reply.line, kGreetingReply.data(), kGreetingReply.size());
  reply.lineLength = kGreetingReply.size();
  reply.outcome = XnsOutcome::Raw;
  return reply.outcome;
}

// Fields cut at commas; a run of commas counts as one.
struct Fields {
  std::string_view field[kMaxFields];
  size_t count = 0;
};

Fields SplitFields(std::string_view text) {
  Fields fields;
  size_t at = 0;
  while (at < text.size() && fields.count < kMaxFields) {
    size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) fields.field[fields.count++] = text.substr(at, end - at);
    at = end + 1;
  }
  return fields;
}

std::string_view FieldOrEmpty(const Fields& fields, size_t number) {
  return number <= fields.count ? fields.field[number - 1] : std::string_view();
}

// "%[^(](%u)": at least one character before the first '(', then an unsigned
// number after it. 0 when the pattern does not match.
uint32_t ReadIdInParentheses(std::string_view name) {
  size_t open = name.find('(');
  if (open == std::string_view::npos || open == 0) return 0;
  return platform::SaturatedUnsigned(name.substr(open + 1));
}

// Write cursor over the listing; the closing tag always keeps its room.
class ListingWriter {
 public:
  explicit ListingWriter(uint8_t* out) : out_(out) { Put(kSharesOpen); }

  // Adds one item unless it would leave no room for the closing tag; once an
  // item does not fit, no later item is added either.
  void Item(const char* format, std::string_view name, uint32_t id) {
    if (full_) return;
    char item[256];
    int n =
        std::snprintf(item, sizeof item, format, static_cast<int>(name.size()), name.data(), id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof item ||
        used_ + static_cast<size_t>(n) + kSharesClose.size() > kXnsListingSize) {
      full_ = true;
      return;
    }
    Put(std::string_view(item, static_cast<size_t>(n)));
  }

  bool Full() const { return full_; }

  size_t Finish() {
    Put(kSharesClose);
    return used_;
  }

 private:
  void Put(std::string_view text) {
    std::memcpy(out_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  uint8_t* out_;
  size_t used_ = 0;
  bool full_ = false;
};

// The formats take the name as "%.*s", so a name is never read past its room.
constexpr char kGroupItem[] = "<ITEM><ATTRIB>16</ATTRIB><PATH>%.*s.(%u)</PATH></ITEM>\n";
constexpr char kChannelItem[] = "<ITEM><ATTRIB>128</ATTRIB><PATH>%.*s.(%u).mpg</PATH></ITEM>\n";
constexpr char kCurrentItem[] = "<ITEM><ATTRIB>128</ATTRIB><PATH>%.*s.(0).mpg</PATH></ITEM>\n";
constexpr char kOtherItem[] = "<ITEM><ATTRIB>128</ATTRIB><PATH>(%.*s).(0).mpg</PATH></ITEM>\n";

std::string_view EntryName(const ChannelListEntry& entry) {
  return std::string_view(entry.name, strnlen(entry.name, sizeof entry.name));
}

// A table name, never read past its field.
std::string_view TableName(size_t index) {
  const char* name = ChannelName(index);
  return std::string_view(name, strnlen(name, kEntryNameSize));
}

uint16_t CurrentIndex() {
  uint16_t index = CurrentChannelIndex();
  return index == kNoCurrentIndex ? 0 : index;
}

size_t EntryCount(const ChannelListRecord& record) {
  return static_cast<size_t>(std::clamp<int32_t>(record.count, 0, 80));
}

size_t BuildListing(std::string_view folder, uint8_t* out) {
  uint32_t groupId = 0;
  if (!folder.empty() && folder != "BACK") groupId = ReadIdInParentheses(folder);

  ListingWriter listing(out);
  uint16_t current = CurrentIndex();
  if (SubPluginLoaded.Load()) {
    ChannelListRecord record;
    record.count = 0;
    if (groupId != 0) {
      // Every page of the group, so that a player, which cannot page, sees
      // the whole group. The first page's result is not needed: a failure
      // leaves the record empty.
      uint32_t pages = 1;
      for (uint32_t page = 0; page < pages && page < kXnsMaxListedPages && !listing.Full();
           ++page) {
        record.count = 0;
        const int32_t result = SubGetChList(groupId, &record, page);
        if (page == 0 && result > 1) pages = static_cast<uint32_t>(result);
        for (size_t i = 0; i < EntryCount(record); ++i) {
          listing.Item(kChannelItem, EntryName(record.entries[i]), record.entries[i].id);
        }
      }
    } else {
      SubGetFavList(&record);
      for (size_t i = 0; i < EntryCount(record); ++i) {
        if (record.entries[i].id == 0) continue;
        listing.Item(kGroupItem, EntryName(record.entries[i]), record.entries[i].id);
      }
      listing.Item(kCurrentItem, TableName(current), 0);
    }
  } else {
    size_t count = std::min<size_t>(ChannelCount(), kMaxChannels);
    for (size_t i = 0; i < count; ++i) {
      listing.Item(i == current ? kCurrentItem : kOtherItem, TableName(i), 0);
    }
  }
  return listing.Finish();
}

// The next whole pack after the cursor, cut to room, waiting at most
// kXnsReadWaitMs for it; -1 after that, or once the server has stopped. A
// reader that has caught up looks again every 10 ms rather than being woken
// for each pack: the packs that came meanwhile then go out one READ after
// the other, and the data thread wakes nobody.
long TakeNextPack(PackRing::Cursor& cursor, uint8_t* out, size_t room) {
  constexpr uint32_t kLookMs = 10;
  const uint64_t deadline = platform::MonotonicMicroseconds() + kXnsReadWaitMs * 1000ull;
  for (;;) {
    const long taken = Packs.CopyNext(cursor, out, room);
    if (taken >= 0) return taken;
    const uint64_t now = platform::MonotonicMicroseconds();
    if (Settings.EnableXNS.Load() == 0 || now >= deadline) return -1;
    platform::SleepMs(
        static_cast<uint32_t>(std::min<uint64_t>((deadline - now) / 1000 + 1, kLookMs)));
  }
}

XnsOutcome Read(const Fields& fields, XnsConnectionState& state, XnsReply& reply, bool& goOn) {
  goOn = false;
  if (!state.fileOpen) return Line(reply, "-1 FILE NOT OPEN");
  int64_t wanted = platform::SaturatedSigned(FieldOrEmpty(fields, 3));
  if (wanted <= 0) {
    goOn = true;
    return XnsOutcome::Nothing;
  }
  if (!Settings.EnableXNS.Load()) {
    reply.outcome = XnsOutcome::Nothing;
    return reply.outcome;
  }
  size_t room = std::min<size_t>(static_cast<size_t>(wanted), kClientPackSize);
  long taken = TakeNextPack(state.cursor, reply.block.data() + kXnsLineSize, room);
  if (taken < 0) {
    // The server stopped during the wait: the connection ends without answer.
    if (!Settings.EnableXNS.Load()) {
      reply.outcome = XnsOutcome::Nothing;
      return reply.outcome;
    }
    return Line(reply, "0 OK");
  }
  FillNumberLine(reinterpret_cast<char*>(reply.block.data()), taken, "OK");
  reply.blockLength = kXnsLineSize + static_cast<size_t>(taken);
  reply.outcome = XnsOutcome::Block;
  return reply.outcome;
}

XnsOutcome Open(const Fields& fields, XnsConnectionState& state, XnsReply& reply) {
  SwitchChannel(ReadIdInParentheses(FieldOrEmpty(fields, 2)));
  // A second open on the same connection keeps its one registration.
  if (state.fileOpen) return Line(reply, "2147483647 OK");
  // Every file taken: one held by a connection long silent is given over.
  if (!RegisterConsumer(XnsOpenCount, kMaxXnsOpen) &&
      !(ReclaimIdleXnsFile() && RegisterConsumer(XnsOpenCount, kMaxXnsOpen))) {
    return Line(reply, "-1 ERROR PERMISSION DENIED");
  }
  state.cursor = Packs.Start();
  state.fileOpen = true;
  return Line(reply, "2147483647 OK");
}

}  // namespace

std::string_view XnsCommandText(const char* received, size_t length) {
  std::string_view text(received, strnlen(received, length));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

void CloseXnsFile(XnsConnectionState& state) {
  if (state.fileOpen.exchange(false)) UnregisterConsumer(XnsOpenCount);
}

XnsOutcome HandleXnsCommand(std::string_view text, XnsConnectionState& state, XnsReply& reply) {
  reply.outcome = XnsOutcome::Nothing;
  reply.lineLength = 0;
  reply.blockLength = 0;
  std::string_view verb = text.substr(0, 4);
  Fields fields = SplitFields(text);

  if (verb == "READ") {
    bool goOn = false;
    XnsOutcome outcome = Read(fields, state, reply, goOn);
    if (!goOn) return outcome;
  }
  if (text == kGreeting) return Greeting(reply);
  if (verb == "TELL") return Line(reply, "-1 OK");
  if (verb == "OPEN") return Open(fields, state, reply);
  if (verb == "CLSE") {
    if (!state.fileOpen) return Line(reply, "-1 FILE NOT OPEN");
    CloseXnsFile(state);
    return Line(reply, "0 OK");
  }
  if (verb == "DBUG") return Line(reply, "0 OK");
  if (verb == "INFO") return Line(reply, "-1 OK");
  if (verb == "*CAT") {
    reply.blockLength = BuildListing(FieldOrEmpty(fields, 2), reply.block.data());
    FillNumberLine(reply.line, static_cast<long long>(reply.blockLength), "OK");
    reply.lineLength = kXnsLineSize;
    reply.outcome = XnsOutcome::LineAndBlock;
    return reply.outcome;
  }
  return Greeting(reply);
}

size_t XnsSendPieces(const XnsReply& reply, XnsPiece pieces[2]) {
  switch (reply.outcome) {
    case XnsOutcome::Nothing:
      return 0;
    case XnsOutcome::Line:
    case XnsOutcome::Raw:
      pieces[0] = {reply.line, reply.lineLength};
      return 1;
    case XnsOutcome::LineAndBlock:
      pieces[0] = {reply.line, reply.lineLength};
      pieces[1] = {reply.block.data(), reply.blockLength};
      return 2;
    case XnsOutcome::Block:
      pieces[0] = {reply.block.data(), reply.blockLength};
      return 1;
  }
  return 0;
}

}  // namespace nimbus
