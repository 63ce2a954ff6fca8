// The ring of the latest packs; the protocol is stated in pack_ring.h.
#include "stream/pack_ring.h"

#include <algorithm>
#include <cstring>

#include "stream/testing.h"

namespace nimbus {
namespace {

constexpr size_t kWord = sizeof(uint64_t);
// A pack larger than this is cut: the ring keeps room for many.
constexpr size_t kLargestPack = 256 * 1024;

using Word = std::atomic_ref<uint64_t>;

uint64_t& WordAt(const uint8_t* at) {
  return *reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(at));
}

// Copies count bytes from the ring, at any alignment, word by word.
void LoadBytes(const uint8_t* at, uint8_t* out, size_t count) {
  const auto address = reinterpret_cast<uintptr_t>(at);
  const uint8_t* word = reinterpret_cast<const uint8_t*>(address & ~uintptr_t{kWord - 1});
  size_t skip = address & (kWord - 1);
  while (count > 0) {
    const uint64_t value = Word(WordAt(word)).load(std::memory_order_relaxed);
    const size_t take = std::min(count, kWord - skip);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&value) + skip, take);
    out += take;
    count -= take;
    skip = 0;
    word += kWord;
  }
}

}  // namespace

PackRing Packs(size_t{8} << 20, 16384);

PackRing::PackRing(size_t byteCount, uint32_t slotCount, uint64_t firstSequence)
    : byteCount_(byteCount),
      slotCount_(slotCount),
      guardBytes_(byteCount / 8),
      guardSlots_(slotCount / 8),
      maxPack_(std::min(byteCount / 4, kLargestPack)),
      published_(firstSequence),
      first_(firstSequence),
      whole_(firstSequence),
      // Byte positions start one ring in, so that a position minus the
      // ring's size never goes below zero.
      writeAt_(byteCount),
      firstKept_(firstSequence),
      wholeKept_(firstSequence) {}

void PackRing::Open() {
  if (bytes_ != nullptr) return;
  // Zeroed, so that the whole ring is resident from the start and the
  // process does not grow as the writer first goes round.
  words_.reset(new uint64_t[byteCount_ / kWord]());
  slotAt_.reset(new std::atomic<uint64_t>[slotCount_]());
  slotLength_.reset(new std::atomic<uint32_t>[slotCount_]());
  bytes_ = reinterpret_cast<uint8_t*>(words_.get());
}

uint64_t PackRing::FirstKept(uint64_t from, uint64_t sequence, uint64_t end, size_t guardBytes,
                             uint32_t guardSlots) const {
  uint64_t first = from;
  while (first != sequence) {
    // With this pack, no more than the slots outside the guard are held.
    const bool slotGoes = sequence + 1 - first > slotCount_ - guardSlots;
    // The new bytes and the guard after them reach the pack's bytes.
    const uint64_t at = slotAt_[first & (slotCount_ - 1)].load(std::memory_order_relaxed);
    const bool bytesGo = end + guardBytes - at > byteCount_;
    if (!slotGoes && !bytesGo) break;
    ++first;
  }
  return first;
}

uint8_t* PackRing::Reserve(size_t length) {
  if (bytes_ == nullptr) Open();
  length = std::min(length, maxPack_);
  const uint64_t padded = (length + kWord - 1) & ~uint64_t{kWord - 1};
  uint64_t at = writeAt_;
  const uint64_t index = at & (byteCount_ - 1);
  // Each pack lies in one piece: one iovec per pack.
  if (index + padded > byteCount_) at += byteCount_ - index;
  const uint64_t sequence = published_.load(std::memory_order_relaxed);
  const uint64_t first = FirstKept(firstKept_, sequence, at + padded, guardBytes_, guardSlots_);
  if (first != firstKept_) {
    firstKept_ = first;
    first_.exchange(first, std::memory_order_acquire);
  }
  // The packs this write really overwrites: a reader still on one of them
  // learns it from Intact.
  const uint64_t whole = FirstKept(wholeKept_, sequence, at + padded, 0, 0);
  if (whole != wholeKept_) {
    wholeKept_ = whole;
    whole_.exchange(whole, std::memory_order_acquire);
  }
  reservedAt_ = at;
  reservedLength_ = static_cast<uint32_t>(length);
  writeAt_ = at + padded;
  return bytes_ + (at & (byteCount_ - 1));
}

void PackRing::CopyIn(uint8_t* room, const uint8_t* pack, size_t length) {
  size_t i = 0;
  for (; i + kWord <= length; i += kWord) {
    uint64_t value;
    std::memcpy(&value, pack + i, kWord);
    Word(WordAt(room + i)).store(value, std::memory_order_relaxed);
  }
  if (i < length) {
    uint64_t value = 0;
    std::memcpy(&value, pack + i, length - i);
    Word(WordAt(room + i)).store(value, std::memory_order_relaxed);
  }
}

void PackRing::Patch(uint8_t* at, const uint8_t* bytes, size_t count) {
  // Rooms start on a word and are padded to whole words, so every word
  // touched lies inside the room.
  const auto address = reinterpret_cast<uintptr_t>(at);
  uint8_t* word = reinterpret_cast<uint8_t*>(address & ~uintptr_t{kWord - 1});
  size_t skip = address & (kWord - 1);
  while (count > 0) {
    Word w(WordAt(word));
    uint64_t value = w.load(std::memory_order_relaxed);
    const size_t take = std::min(count, kWord - skip);
    std::memcpy(reinterpret_cast<uint8_t*>(&value) + skip, bytes, take);
    w.store(value, std::memory_order_relaxed);
    bytes += take;
    count -= take;
    skip = 0;
    word += kWord;
  }
}

void PackRing::Publish() {
  const uint64_t sequence = published_.load(std::memory_order_relaxed);
  const uint32_t slot = sequence & (slotCount_ - 1);
  slotAt_[slot].store(reservedAt_, std::memory_order_relaxed);
  slotLength_[slot].store(reservedLength_, std::memory_order_relaxed);
  published_.store(sequence + 1, std::memory_order_release);
}

void PackRing::Write(const uint8_t* pack, size_t length) {
  uint8_t* room = Reserve(length);
  CopyIn(room, pack, std::min(length, maxPack_));
  Publish();
}

void PackRing::Clear() {
  const uint64_t next = published_.load(std::memory_order_relaxed);
  firstKept_ = wholeKept_ = next;
  first_.exchange(next, std::memory_order_acq_rel);
  whole_.exchange(next, std::memory_order_acq_rel);
}

size_t PackRing::Peek(Cursor& cursor, View* views, size_t room) const {
  const RingStall stall = StreamHooks.StallRing;
  for (;;) {
    const uint64_t next = published_.load(std::memory_order_acquire);
    uint64_t first = first_.load(std::memory_order_acquire);
    // first_ may already count a pack that is reserved and not yet published.
    if (static_cast<int64_t>(first - next) > 0) first = next;
    if (next - cursor.next > next - first) {
      // Lapped: on past the oldest pack held, clear of the writer's edge.
      const uint64_t to = first + (next - first) / 4;
      cursor.skipped += to - cursor.next;
      cursor.next = to;
    }
    if (stall != nullptr) stall(RingStep::Cursor);
    const size_t count = static_cast<size_t>(std::min<uint64_t>(next - cursor.next, room));
    for (size_t i = 0; i < count; ++i) {
      const uint64_t sequence = cursor.next + i;
      const uint32_t slot = sequence & (slotCount_ - 1);
      const uint64_t at = slotAt_[slot].load(std::memory_order_relaxed);
      if (stall != nullptr) stall(RingStep::SlotRecord);
      const size_t length = slotLength_[slot].load(std::memory_order_relaxed);
      views[i] = {bytes_ + (at & (byteCount_ - 1)), std::min(length, kClientPackSize), sequence};
    }
    // Records read while the writer came round to them are not used: the
    // next pass finds the cursor lapped and skips them.
    if (count == 0 || Intact(cursor.next)) return count;
  }
}

bool PackRing::Intact(uint64_t sequence) const {
  const uint64_t whole = whole_.fetch_add(0, std::memory_order_release);
  return static_cast<int64_t>(sequence - whole) >= 0;
}

long PackRing::CopyNext(Cursor& cursor, uint8_t* out, size_t room) {
  View view;
  const RingStall stall = StreamHooks.StallRing;
  while (Peek(cursor, &view, 1) == 1) {
    if (stall != nullptr) stall(RingStep::Viewed);
    const size_t count = std::min(view.length, room);
    LoadBytes(view.bytes, out, count);
    if (stall != nullptr) stall(RingStep::Copied);
    if (Intact(view.sequence)) {
      cursor.next = view.sequence + 1;
      return static_cast<long>(count);
    }
    // Torn during the copy: the next Peek skips it, and counts it.
  }
  return -1;
}

bool PackRing::CopyPart(const View& view, size_t offset, uint8_t* out, size_t count) const {
  LoadBytes(view.bytes + offset, out, count);
  return Intact(view.sequence);
}

}  // namespace nimbus
