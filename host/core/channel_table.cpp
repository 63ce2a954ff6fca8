// The channel table of the parameter block (little-endian words).
#include <algorithm>
#include <cstring>

#include "host/core/dvbcore.h"

namespace dvbcore {

namespace {
// Written byte by byte, so the layout does not depend on the machine's byte order or on alignment:
// 0x1234 is stored as 34 12.
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

void WriteChannelTable(uint8_t* block, const std::vector<Channel>& channels,
                       uint16_t currentIndex) {
  const size_t count = std::min(channels.size(), kTableRoom);
  // Leaves the 72 bytes of tuning data alone. The zeros also end the names: at most 64 bytes are
  // copied, so the byte after them stays NUL.
  std::memset(block + kChannelCountOffset, 0, kParamBlockSize - kChannelCountOffset);
  PutLe16(block + kChannelCountOffset, static_cast<uint16_t>(count));
  PutLe16(block + kCurrentIndexOffset, currentIndex);
  for (size_t i = 0; i < count; ++i) {
    const Channel& c = channels[i];
    // Entry 2 starts at 92 + 2 * 538 = 1168.
    uint8_t* entry = block + kChannelEntriesOffset + i * kChannelEntrySize;
    std::memcpy(entry, c.name.data(), std::min(c.name.size(), kEntryNameRoom));
    PutLe16(entry + kEntryVideoOffset, c.video);
    PutLe16(entry + kEntryAudioOffset, c.audio);
    PutLe16(entry + kEntryTrackOffset, c.audioTrack);
    // The room is (538 - 168) / 4 = 92 words; further codings are dropped.
    const size_t words = std::min(c.audioCodings.size(), kEntryAudioWordsRoom);
    for (size_t w = 0; w < words; ++w)
      PutLe32(entry + kEntryAudioWordsOffset + 4 * w, c.audioCodings[w]);
  }
}

}  // namespace dvbcore
