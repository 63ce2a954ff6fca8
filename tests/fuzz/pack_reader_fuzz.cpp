// The host's pack reader on arbitrary files, as the channel player drives
// it: the bytes arrive in chunks, each whole pack is read for its clocks and
// moved forward by the loop offset. Byte 0 chooses the chunk size (1 to 255
// bytes, 0: all at once), bytes 1 to 4 the offset; the rest is the file.
// Every pack must start with a valid pack header and fit 64 KiB, the packs
// must not depend on how the file was cut into chunks, no byte may be
// counted twice, and a shift must move the SCR by exactly the offset.
#include <cstring>
#include <memory>
#include <vector>

#include "host/app/pack_reader.h"
#include "tests/fuzz/capture.h"

using namespace dvbcore;

namespace {

std::vector<std::vector<uint8_t>> Split(const uint8_t* file, size_t size, size_t chunk,
                                        uint64_t& dropped) {
  PackSplitter splitter;
  std::vector<std::vector<uint8_t>> packs;
  std::vector<uint8_t> pack;
  size_t at = 0;
  bool atEnd = false;
  while (!atEnd) {
    size_t n = std::min(chunk, size - at);
    if (n == 0) {
      atEnd = true;
    } else {
      // A block of its exact size, so that ASan sees any read past it.
      std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
      std::memcpy(block.get(), file + at, n);
      splitter.Feed(block.get(), n);
      at += n;
    }
    while (splitter.Next(pack, atEnd)) packs.push_back(pack);
  }
  dropped = splitter.DroppedBytes();
  return packs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  size_t chunk = data[0] == 0 ? size : data[0];
  uint64_t offset = (uint64_t{data[1]} << 25 | uint64_t{data[2]} << 17 | uint64_t{data[3]} << 9 |
                     uint64_t{data[4]} << 1) &
                    (kClockWrap - 1);
  const uint8_t* file = data + 5;
  size_t fileSize = size - 5;

  uint64_t dropped = 0, droppedWhole = 0;
  std::vector<std::vector<uint8_t>> packs = Split(file, fileSize, chunk, dropped);
  std::vector<std::vector<uint8_t>> whole = Split(file, fileSize, fileSize, droppedWhole);
  FUZZ_CHECK(packs == whole, "%zu packs in chunks of %zu, %zu packs at once", packs.size(), chunk,
             whole.size());
  FUZZ_CHECK(dropped == droppedWhole, "dropped %llu in chunks, %llu at once",
             static_cast<unsigned long long>(dropped),
             static_cast<unsigned long long>(droppedWhole));

  uint64_t counted = dropped;
  PassClocks clocks;
  for (const std::vector<uint8_t>& p : packs) {
    FUZZ_CHECK(p.size() <= kMaxPackSize, "pack of %zu bytes", p.size());
    FUZZ_CHECK(PackHeaderLength(p.data(), p.size()) > 0, "pack without a valid header");
    counted += p.size();
    std::unique_ptr<uint8_t[]> pack(new uint8_t[p.size()]);
    std::memcpy(pack.get(), p.data(), p.size());
    PackTimes before = ReadPackTimes(pack.get(), p.size());
    clocks.Add(before.hasScr, before.scr, before.hasTimestamps, before.minTimestamp,
               before.maxTimestamp);
    ShiftPackTimes(pack.get(), p.size(), offset);
    PackTimes after = ReadPackTimes(pack.get(), p.size());
    FUZZ_CHECK(after.hasScr == before.hasScr && after.hasTimestamps == before.hasTimestamps,
               "a shift changed which clocks the pack has");
    FUZZ_CHECK(after.scr == ((before.scr + offset) & (kClockWrap - 1)) || !before.hasScr,
               "SCR %llu shifted by %llu gives %llu", static_cast<unsigned long long>(before.scr),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(after.scr));
    if (before.hasTimestamps && before.maxTimestamp + offset < kClockWrap)
      FUZZ_CHECK(after.minTimestamp == before.minTimestamp + offset &&
                     after.maxTimestamp == before.maxTimestamp + offset,
                 "timestamps not shifted by the offset");
  }
  FUZZ_CHECK(counted <= fileSize, "%llu bytes accounted for in a file of %zu",
             static_cast<unsigned long long>(counted), fileSize);
  FUZZ_CHECK(clocks.LoopLength() > 0, "a loop of no length");
  return 0;
}
