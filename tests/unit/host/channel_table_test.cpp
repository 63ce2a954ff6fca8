// The channel table that DVBParams writes into the parameter block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/core/dvbcore.h"

namespace dvbcore {
namespace {

// Values are put together byte by byte, low byte first, so the checks hold on a machine of any
// byte order.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Entries are 538 bytes apart, so some fields are not aligned to four bytes: entry 1 starts at 630
// and its first coding at 798. Each byte is widened before the shift, because a high byte of 0x80
// or more would overflow a signed int.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(ChannelTable, EntriesLieAtTheirOffsets) {
  std::vector<Channel> channels(3);
  channels[0] = {1, "Test Card", "a", 1, 1, {0}, 0, 85, false};
  channels[1] = {2, std::string(64, 'n'), "b", 1, 1, {2, 1, 9}, 2, 90, false};
  channels[2] = {3, "Radio Tone", "c", 0, 1, {}, 0, 60, false};
  // Filling with 0xEE tells bytes left alone from bytes cleared to zero.
  std::vector<uint8_t> block(69208, 0xEE);  // the plug-in's block is this big
  WriteChannelTable(block.data(), channels, 1);

  EXPECT_EQ(block[71], 0xEE);  // the tuning data stays untouched
  EXPECT_EQ(Le16(&block[72]), 3);
  EXPECT_EQ(Le16(&block[74]), 1);
  const uint8_t* e0 = &block[92];
  EXPECT_STREQ(reinterpret_cast<const char*>(e0), "Test Card");
  EXPECT_EQ(Le16(e0 + 130), 1);
  EXPECT_EQ(Le16(e0 + 132), 1);
  EXPECT_EQ(Le32(e0 + 168), 0u);
  const uint8_t* e1 = e0 + 538;
  EXPECT_EQ(std::memcmp(e1, std::string(64, 'n').data(), 64), 0);
  EXPECT_EQ(e1[64], 0);  // 64 characters and the NUL
  EXPECT_EQ(Le16(e1 + 134), 2);
  EXPECT_EQ(Le32(e1 + 168), 2u);
  EXPECT_EQ(Le32(e1 + 172), 1u);
  EXPECT_EQ(Le32(e1 + 176), 9u);
  EXPECT_EQ(Le32(e1 + 180), 0u);
  const uint8_t* e2 = e1 + 538;
  EXPECT_EQ(Le16(e2 + 130), 0);
  EXPECT_EQ(Le16(e2 + 132), 1);
  EXPECT_EQ(block[92 + 3 * 538], 0);  // past the last entry: cleared
  // The table ends here: 92 + 128 * 538 = 68956, so this is the last byte of the last possible
  // entry.
  EXPECT_EQ(block[68955], 0);
}

TEST(ChannelTable, HoldsAtMost128Channels) {
  std::vector<Channel> channels(130);
  for (size_t i = 0; i < channels.size(); ++i) channels[i].id = static_cast<uint32_t>(i + 1);
  channels[127].name = "last";
  channels[128].name = "beyond";
  std::vector<uint8_t> block(69208, 0);
  // The current index is stored as given, although 0xFFFF matches no entry.
  WriteChannelTable(block.data(), channels, 0xFFFF);
  EXPECT_EQ(Le16(&block[72]), 128);
  EXPECT_EQ(Le16(&block[74]), 0xFFFF);
  EXPECT_STREQ(reinterpret_cast<const char*>(&block[92 + 127 * 538]), "last");
}

}  // namespace
}  // namespace dvbcore
