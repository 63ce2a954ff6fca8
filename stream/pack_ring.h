// The ring of the latest packs, which every client consumer reads.
//
// Protocol:
// - One writer, the host's data thread. For each pack it Reserve()s room,
//   copies the pack in (CopyIn), may rewrite the copy in place, and
//   Publish()es it with the next sequence number. It never waits for a
//   reader, wakes none, and nothing a reader does can hold it up; readers
//   look for new packs when they please (the stream sender every 10 ms).
// - Any number of readers, each with a Cursor of its own: the sequence
//   number of the next pack it wants. Readers never write to the ring.
// - Atomic: published_ (the sequence number the next pack will get), first_
//   (the oldest pack still readable: outside the guard, below) and whole_
//   (the oldest pack whose slot and bytes are not yet overwritten). Slot
//   records are relaxed atomics, and pack bytes are copied in and out in
//   relaxed atomic words, so that a reader racing the writer is no data race.
// - The writer keeps a guard ahead of its write point (an eighth of the
//   bytes and of the slots) that is no longer readable but not yet written:
//   a reader on the oldest readable pack has the whole guard's time for one
//   copy or send before the writer reaches its bytes.
// - Writer, per pack: it raises first_ past every pack that the new bytes
//   and the guard after them reach, and, before it reuses a slot or bytes,
//   whole_ past every pack they held (acquiring exchanges: the writes that
//   follow cannot move above them); then it writes the bytes and the slot
//   record; then published_ (release), which makes the pack readable.
// - Reader: loads published_ (acquire) and first_. A cursor more than the
//   ring behind (below first_) was lapped: it skips forward past first_ by a
//   quarter of the packs held, so that it does not read on at the guard's
//   edge, and counts the packs it skipped. It reads the slot records and
//   checks them with Intact(), a releasing read-modify-write of whole_: a
//   record read while the writer came round to it (an old position with a
//   new length) is never used; the reader looks again, and skips. It then
//   reads the bytes (a copy, or a send straight from the ring) and calls
//   Intact() again. If whole_ has passed the pack meanwhile, its bytes may
//   be torn and are not used: a copy is thrown away, a send ends its
//   stream. The read-modify-writes of whole_ are ordered: either the
//   writer's comes first and the reader sees it, or the reader's does and
//   the overwrite happens after its use.
// - Clear() drops every pack; only while no writer runs (a filter start).
// - The ring's memory is taken at Open() (the first filter start) or at the
//   first Reserve, by the thread that starts the writer or the writer
//   itself, and kept; a reader touches it only for packs it sees published.
// Sequence numbers are 64-bit and compared by unsigned difference, so they
// may wrap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbus {

// Client consumers get a pack cut to its first 64 KiB.
constexpr size_t kClientPackSize = 65536;

class PackRing {
 public:
  struct Cursor {
    uint64_t next = 0;     // sequence number of the next pack wanted
    uint64_t skipped = 0;  // packs lost to laps
  };
  // A pack held in the ring, cut to kClientPackSize.
  struct View {
    const uint8_t* bytes;
    size_t length;
    uint64_t sequence;
  };

  // byteCount and slotCount: powers of two; packs up to MaxPack() bytes.
  // Takes no memory until Open.
  PackRing(size_t byteCount, uint32_t slotCount, uint64_t firstSequence = 0);
  PackRing(const PackRing&) = delete;
  PackRing& operator=(const PackRing&) = delete;

  // The writer. Reserve gives room for a pack of at most MaxPack() bytes;
  // Publish makes it the newest pack; Write does all three steps.
  size_t MaxPack() const { return maxPack_; }
  // Takes the ring's memory, once; only while no writer runs, or by it.
  void Open();
  uint8_t* Reserve(size_t length);
  static void CopyIn(uint8_t* room, const uint8_t* pack, size_t length);
  // Rewrites count bytes of a reserved, unpublished room in place (the
  // output clock's fields), in the same atomic words as CopyIn.
  static void Patch(uint8_t* at, const uint8_t* bytes, size_t count);
  void Publish();
  void Write(const uint8_t* pack, size_t length);
  // Drops every pack. Only while no writer runs.
  void Clear();

  // The sequence number the next pack will get; a cursor that starts here
  // gets no pack from before.
  uint64_t Next() const { return published_.load(std::memory_order_acquire); }
  Cursor Start() const { return Cursor{Next(), 0}; }
  // Packs after the cursor, up to room of them, oldest first; a lapped
  // cursor first skips forward. The cursor does not advance.
  size_t Peek(Cursor& cursor, View* views, size_t room) const;
  bool Pending(const Cursor& cursor) const { return cursor.next != Next(); }
  // After using the bytes of a pack: true if they were not overwritten.
  bool Intact(uint64_t sequence) const;
  // Copies the next pack after the cursor, cut to room, and advances past
  // it; a pack torn during the copy is skipped. -1 when there is none.
  long CopyNext(Cursor& cursor, uint8_t* out, size_t room);
  // Copies count bytes of a pack from offset on; false if it was torn.
  bool CopyPart(const View& view, size_t offset, uint8_t* out, size_t count) const;

 private:
  // Lowest sequence number, from `from` on, whose slot and bytes survive the
  // write of a pack ending at byte position end, with the guard given.
  uint64_t FirstKept(uint64_t from, uint64_t sequence, uint64_t end, size_t guardBytes,
                     uint32_t guardSlots) const;

  const size_t byteCount_;
  const uint32_t slotCount_;
  const size_t guardBytes_;
  const uint32_t guardSlots_;
  const size_t maxPack_;
  std::unique_ptr<uint64_t[]> words_;
  uint8_t* bytes_ = nullptr;
  // Per slot: the pack's byte position in the stream and its length.
  std::unique_ptr<std::atomic<uint64_t>[]> slotAt_;
  std::unique_ptr<std::atomic<uint32_t>[]> slotLength_;
  std::atomic<uint64_t> published_;
  mutable std::atomic<uint64_t> first_;
  mutable std::atomic<uint64_t> whole_;
  // The writer's own: the byte position of the next pack, the pack it
  // reserved, and its copy of first_.
  uint64_t writeAt_;
  uint64_t reservedAt_ = 0;
  uint32_t reservedLength_ = 0;
  uint64_t firstKept_;
  uint64_t wholeKept_;
};

// The one ring of the relayer: 8 MiB and 16,384 slots, of which an eighth
// is guard, so 7 MiB (2.9 s at 20 Mbit/s) of packs are held. Its memory is
// taken at the first filter start, not at load.
extern PackRing Packs;

}  // namespace nimbus
