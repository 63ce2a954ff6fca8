// XNS command protocol: one command text in, one outcome with the bytes to
// send out. Kept free of sockets so that it can be driven directly.
//
// Reply line: the reply text filled with blanks to exactly 32 bytes (or its
// first 32 bytes), no CR, LF or NUL after it. The greeting goes out raw, as
// its 11 bytes alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "stream/pack_ring.h"

namespace nimbus {

constexpr size_t kXnsReceiveSize = 4096;
constexpr size_t kXnsLineSize = 32;
// A stream block: its reply line, then at most one whole pack.
constexpr size_t kXnsBlockRoom = kXnsLineSize + kClientPackSize;
// A listing is written into the same block: room for some 500 items of the
// longest names, so every channel of a large group is listed.
constexpr size_t kXnsListingSize = kXnsBlockRoom;
// Pages of a group that one listing reads at most.
constexpr uint32_t kXnsMaxListedPages = 64;
// How long a "READ" waits for a pack.
constexpr uint32_t kXnsReadWaitMs = 500;
// A connection that has sent no command for this long gives its open file
// to a newcomer when every file is taken.
constexpr uint64_t kXnsIdleFileUs = 10'000'000;

enum class XnsOutcome {
  Nothing,       // no bytes
  Line,          // the padded reply line
  LineAndBlock,  // the padded line, then the block in a second send
  Block,         // one send of the block, which begins with its padded line
  Raw,           // the reply text alone, not filled up
};

// What a connection remembers between commands.
struct XnsConnectionState {
  // Set while the connection has the stream file open and is registered as
  // a consumer. Atomic because a server stop looks at it from outside.
  std::atomic<bool> fileOpen{false};
  // The connection's position in the ring of packs, set at the open.
  PackRing::Cursor cursor;
  // Monotonic microseconds at the end of its last command (or its start).
  std::atomic<uint64_t> lastCommandUs{0};
};

// The bytes one command produces. The block buffer is sized once per
// connection and reused.
struct XnsReply {
  XnsOutcome outcome = XnsOutcome::Nothing;
  char line[kXnsLineSize] = {};
  size_t lineLength = 0;  // 32, or the length of a raw text
  std::vector<uint8_t> block = std::vector<uint8_t>(kXnsBlockRoom);
  size_t blockLength = 0;
};

// One piece of bytes to send.
struct XnsPiece {
  const void* data;
  size_t length;
};

// The text of one received command: up to its first NUL, every CR and LF at
// its end removed.
std::string_view XnsCommandText(const char* received, size_t length);

// Answers one command. May switch the channel, register or unregister the
// connection as a consumer, or wait up to 500 ms for a pack.
XnsOutcome HandleXnsCommand(std::string_view text, XnsConnectionState& state, XnsReply& reply);

// The sends that the outcome asks for, in order; returns how many (0 to 2).
size_t XnsSendPieces(const XnsReply& reply, XnsPiece pieces[2]);

// Gives the registration back if the file is open (end of a connection).
void CloseXnsFile(XnsConnectionState& state);

// Closes the file of the connection that has sent no command for the
// longest, at least kXnsIdleFileUs, so that an OPEN may take its place; its
// next READ finds no file open. False when no connection is that idle.
bool ReclaimIdleXnsFile();

}  // namespace nimbus
