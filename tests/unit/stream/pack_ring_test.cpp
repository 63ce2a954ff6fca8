// The ring of packs: whole packs in order, laps that skip to the oldest
// pack held and count what they skip, a reader on a pack being overwritten,
// an empty ring at the start and after Clear, sequence numbers that wrap,
// and fifteen readers racing the writer (run under TSan in the tsan build).
#include "stream/pack_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "stream/testing.h"

namespace nimbus {
namespace {

// Pack number `sequence`: its length and every byte follow from the number,
// so a reader can tell a whole pack from a torn one.
size_t LengthOf(uint64_t sequence) {
  return 9 + sequence % 1500;
}
uint8_t ByteOf(uint64_t sequence, size_t i) {
  return static_cast<uint8_t>(sequence * 131 + i * 7 + (i >> 8));
}
std::vector<uint8_t> PackOf(uint64_t sequence, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = ByteOf(sequence, i);
  return p;
}
void WritePack(PackRing& ring, uint64_t sequence, size_t length) {
  const std::vector<uint8_t> p = PackOf(sequence, length);
  ring.Write(p.data(), p.size());
}
bool IsPack(const uint8_t* bytes, size_t length, uint64_t sequence) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != ByteOf(sequence, i)) return false;
  return true;
}

constexpr size_t kBytes = 64 * 1024;  // guard 8 KiB, packs up to 16 KiB
constexpr uint32_t kSlots = 64;       // guard 8

TEST(PackRingTest, EmptyAtTheStart) {
  PackRing ring(kBytes, kSlots);
  PackRing::Cursor cursor = ring.Start();
  PackRing::View view;
  EXPECT_EQ(ring.Peek(cursor, &view, 1), 0u);
  EXPECT_FALSE(ring.Pending(cursor));
  uint8_t out[16];
  EXPECT_EQ(ring.CopyNext(cursor, out, sizeof out), -1);
  EXPECT_EQ(cursor.skipped, 0u);
}

// Lengths around the word size, and the largest pack, come back whole; a
// longer pack is cut to the largest, and a reader's room cuts a copy.
TEST(PackRingTest, WholePacksInOrder) {
  PackRing ring(kBytes, kSlots);
  const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 2048, ring.MaxPack(), ring.MaxPack() + 100};
  PackRing::Cursor cursor = ring.Start();
  std::vector<uint8_t> out(ring.MaxPack() + 100);
  uint64_t sequence = 0;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    WritePack(ring, sequence, length);
    ASSERT_TRUE(ring.Pending(cursor));
    const long n = ring.CopyNext(cursor, out.data(), out.size());
    ASSERT_EQ(n, static_cast<long>(std::min(length, ring.MaxPack())));
    EXPECT_TRUE(IsPack(out.data(), static_cast<size_t>(n), sequence));
    EXPECT_EQ(cursor.next, sequence + 1);
    ++sequence;
  }
  WritePack(ring, sequence, 100);
  EXPECT_EQ(ring.CopyNext(cursor, out.data(), 10), 10);
  EXPECT_TRUE(IsPack(out.data(), 10, sequence));
  EXPECT_EQ(ring.CopyNext(cursor, out.data(), out.size()), -1);  // the rest is dropped
  EXPECT_EQ(cursor.skipped, 0u);
}

// A reader that falls more than the ring behind skips a quarter of the way
// into the packs still held (clear of the edge the writer takes next),
// counts the packs it skipped, and reads on in order, whether the slots or
// the bytes run out first.
TEST(PackRingTest, LappedReaderSkipsIntoThePacksHeld) {
  struct Case {
    const char* what;
    size_t length;
  } cases[] = {{"slots run out", 16}, {"bytes run out", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackRing ring(kBytes, kSlots);
    PackRing::Cursor cursor = ring.Start();
    constexpr uint64_t kWritten = 500;
    for (uint64_t s = 0; s < kWritten; ++s) WritePack(ring, s, c.length);
    std::vector<uint64_t> got;
    std::vector<uint8_t> out(c.length);
    long n;
    while ((n = ring.CopyNext(cursor, out.data(), out.size())) >= 0) {
      ASSERT_EQ(n, static_cast<long>(c.length));
      ASSERT_TRUE(IsPack(out.data(), c.length, cursor.next - 1));
      got.push_back(cursor.next - 1);
    }
    ASSERT_FALSE(got.empty());
    // What it missed is counted, and the rest is every pack to the newest.
    EXPECT_EQ(cursor.skipped, got.front());
    EXPECT_EQ(got.back(), kWritten - 1);
    EXPECT_EQ(got.size(), kWritten - got.front());
    // The ring holds no more than its room outside the guard.
    EXPECT_LE(got.size(), kSlots - kSlots / 8u);
    EXPECT_LE(got.size() * ((c.length + 7) & ~size_t{7}), kBytes - kBytes / 8);
    // Three quarters of what is held: the guard and the skip into the ring
    // are all it gives up.
    const size_t held =
        std::min<size_t>(kSlots - kSlots / 8u, (kBytes - kBytes / 8) / c.length - 1);
    EXPECT_GE(got.size() + 2, held - held / 4);
    EXPECT_LE(got.size(), held - held / 4 + 1);
  }
}

// A reader that has a pack's bytes in hand (a send straight from the ring)
// learns afterwards whether the writer overwrote them meanwhile.
TEST(PackRingTest, ReaderOnAPackBeingOverwritten) {
  PackRing ring(kBytes, kSlots);
  PackRing::Cursor cursor = ring.Start();
  WritePack(ring, 0, 1000);
  PackRing::View view;
  ASSERT_EQ(ring.Peek(cursor, &view, 1), 1u);
  ASSERT_TRUE(IsPack(view.bytes, view.length, 0));
  // A few packs more leave it alone.
  for (uint64_t s = 1; s < 5; ++s) WritePack(ring, s, 1000);
  EXPECT_TRUE(ring.Intact(view.sequence));
  uint8_t part[100];
  EXPECT_TRUE(ring.CopyPart(view, 900, part, sizeof part));
  EXPECT_EQ(std::memcmp(part, PackOf(0, 1000).data() + 900, sizeof part), 0);
  // Into the guard: no longer readable, but its bytes are still whole.
  for (uint64_t s = 5; s < 60; ++s) WritePack(ring, s, 1000);
  EXPECT_TRUE(ring.Intact(view.sequence));
  // Enough to come round to it: its bytes are now another pack's.
  for (uint64_t s = 60; s < 70; ++s) WritePack(ring, s, 1000);
  EXPECT_FALSE(ring.Intact(view.sequence));
  EXPECT_FALSE(ring.CopyPart(view, 900, part, sizeof part));
  // The reader then skips past it.
  std::vector<uint8_t> out(1000);
  ASSERT_GE(ring.CopyNext(cursor, out.data(), out.size()), 0);
  EXPECT_GT(cursor.next - 1, 0u);
  EXPECT_EQ(cursor.skipped, cursor.next - 1);
  EXPECT_TRUE(IsPack(out.data(), out.size(), cursor.next - 1));
}

// A reader stalled at each step of its protocol while the writer laps the
// ring: it never uses a slot record or bytes of another pack. The lap puts
// a long pack into the slot of a short one that lies near the ring's end,
// so an old position read with the new length would reach past the end.
namespace stall {
PackRing* Ring = nullptr;
RingStep At;
bool Done = false;
std::vector<size_t> Lengths;  // by sequence number
void Write(size_t length) {
  WritePack(*Ring, Lengths.size(), length);
  Lengths.push_back(std::min(length, Ring->MaxPack()));
}
void Lap(RingStep step) {
  if (step != At || Done) return;
  Done = true;
  for (uint32_t i = 0; i < kSlots; ++i) Write(15000);
}
}  // namespace stall

TEST(PackRingTest, ReaderStalledAtEachStepWhileTheWriterLaps) {
  struct Case {
    RingStep step;
    bool copy;  // a copy (CopyNext), or views used in place (a send)
  } cases[] = {
      // clang-format off
      {RingStep::Cursor, false},
      {RingStep::SlotRecord, false},
      {RingStep::Cursor, true},
      {RingStep::SlotRecord, true},
      {RingStep::Viewed, true},
      {RingStep::Copied, true},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step) * 2 + c.copy);
    PackRing ring(kBytes, kSlots);
    stall::Ring = &ring;
    stall::At = c.step;
    stall::Done = false;
    stall::Lengths.clear();
    // Three long packs, then short ones from 48000 bytes in on.
    for (int i = 0; i < 3; ++i) stall::Write(16000);
    PackRing::Cursor cursor = ring.Start();
    for (int i = 0; i < 20; ++i) stall::Write(16);
    StreamHooks.StallRing = &stall::Lap;
    if (c.copy) {
      std::vector<uint8_t> out(ring.MaxPack());
      const long n = ring.CopyNext(cursor, out.data(), out.size());
      StreamHooks.StallRing = nullptr;
      ASSERT_GE(n, 0);
      const uint64_t sequence = cursor.next - 1;
      EXPECT_GT(sequence, 3u + 20u);  // the lap skipped what it overwrote
      EXPECT_EQ(static_cast<size_t>(n), stall::Lengths[sequence]);
      EXPECT_TRUE(IsPack(out.data(), static_cast<size_t>(n), sequence));
    } else {
      PackRing::View views[4];
      const size_t n = ring.Peek(cursor, views, 4);
      StreamHooks.StallRing = nullptr;
      ASSERT_GT(n, 0u);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(views[i].sequence);
        ASSERT_EQ(views[i].length, stall::Lengths[views[i].sequence]);
        EXPECT_TRUE(IsPack(views[i].bytes, views[i].length, views[i].sequence));
        EXPECT_TRUE(ring.Intact(views[i].sequence));
      }
    }
    EXPECT_TRUE(stall::Done);
    EXPECT_EQ(cursor.skipped, cursor.next - 3 - (c.copy ? 1 : 0));
  }
}

// Clear (a filter start) drops every pack: a reader, even one at an old
// position, gets only packs written after it.
TEST(PackRingTest, EmptyAfterClear) {
  PackRing ring(kBytes, kSlots);
  PackRing::Cursor old = ring.Start();
  for (uint64_t s = 0; s < 10; ++s) WritePack(ring, s, 100);
  ring.Clear();
  PackRing::Cursor fresh = ring.Start();
  PackRing::View view;
  EXPECT_EQ(ring.Peek(fresh, &view, 1), 0u);
  EXPECT_EQ(ring.Peek(old, &view, 1), 0u);
  WritePack(ring, 10, 100);
  for (PackRing::Cursor* c : {&fresh, &old}) {
    ASSERT_EQ(ring.Peek(*c, &view, 1), 1u);
    EXPECT_EQ(view.sequence, 10u);
    EXPECT_TRUE(IsPack(view.bytes, view.length, 10));
  }
}

// Sequence numbers run on through the wrap of 64 bits, for reading in order
// and for laps alike.
TEST(PackRingTest, SequenceNumbersWrap) {
  const uint64_t start = UINT64_MAX - 20;
  PackRing ring(kBytes, kSlots, start);
  PackRing::Cursor cursor = ring.Start();
  PackRing::Cursor lapped = ring.Start();
  std::vector<uint8_t> out(100);
  uint64_t expected = start;
  for (int i = 0; i < 40; ++i, ++expected) {
    WritePack(ring, expected, 100);
    ASSERT_EQ(ring.CopyNext(cursor, out.data(), out.size()), 100);
    EXPECT_EQ(cursor.next, expected + 1);
    EXPECT_TRUE(IsPack(out.data(), 100, expected));
  }
  EXPECT_LT(cursor.next, start);  // wrapped
  for (int i = 0; i < 200; ++i, ++expected) WritePack(ring, expected, 100);
  ASSERT_EQ(ring.CopyNext(lapped, out.data(), out.size()), 100);
  EXPECT_EQ(lapped.skipped, lapped.next - 1 - start);
  EXPECT_TRUE(IsPack(out.data(), 100, lapped.next - 1));
  EXPECT_GT(lapped.skipped, 100u);
}

// Fifteen readers (as many as HTTP streams and XNS files together) race a
// writer that never waits: some copy whole packs, some peek and copy in
// parts as the stream sender does. None ever takes a torn pack, a pack
// twice or out of order, and what each missed is what it counted.
TEST(PackRingTest, FifteenReadersRaceTheWriter) {
  PackRing ring(256 * 1024, 256);
  constexpr uint64_t kPacks = 30000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  struct Tally {
    uint64_t taken = 0, skipped = 0, last = 0;
  };
  std::vector<Tally> tallies(15);
  std::vector<std::thread> readers;
  const PackRing::Cursor start = ring.Start();
  for (int r = 0; r < 15; ++r) {
    readers.emplace_back([&, r] {
      PackRing::Cursor cursor = start;
      std::vector<uint8_t> out(2048);
      Tally& tally = tallies[r];
      auto check = [&](uint64_t sequence, size_t length) {
        if (length != LengthOf(sequence) || !IsPack(out.data(), length, sequence) ||
            (tally.taken > 0 && sequence <= tally.last))
          failures.fetch_add(1);
        tally.last = sequence;
        // A few readers dawdle, so that the writer laps them.
        if (r >= 12 && ++tally.taken % 50 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (r < 12)
          ++tally.taken;
      };
      for (;;) {
        const bool finished = done.load();
        if (r % 2 == 0) {
          const long n = ring.CopyNext(cursor, out.data(), out.size());
          if (n >= 0) {
            check(cursor.next - 1, static_cast<size_t>(n));
            continue;
          }
        } else {
          PackRing::View views[8];
          const size_t count = ring.Peek(cursor, views, 8);
          for (size_t i = 0; i < count; ++i) {
            const size_t half = views[i].length / 2;
            if (!ring.CopyPart(views[i], 0, out.data(), half) ||
                !ring.CopyPart(views[i], half, out.data() + half, views[i].length - half))
              break;  // torn: the next Peek skips it and counts it
            check(views[i].sequence, views[i].length);
            cursor.next = views[i].sequence + 1;
          }
          if (count > 0) continue;
        }
        if (finished) break;
        std::this_thread::yield();
      }
      tally.skipped = cursor.skipped;
    });
  }
  for (uint64_t s = 0; s < kPacks; ++s) {
    WritePack(ring, s, LengthOf(s));
    if (s % 64 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(tallies[14].skipped, 0u);
  for (const Tally& t : tallies) {
    EXPECT_EQ(t.last, kPacks - 1);
    EXPECT_EQ(t.taken + t.skipped, kPacks);
  }
}

}  // namespace
}  // namespace nimbus
