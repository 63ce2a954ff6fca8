#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// One text through the four readers. The columns show where they part:
// the sign, an empty number, and numbers past 32 bits.
struct Row {
  std::string_view text;
  int32_t profile;
  std::optional<uint32_t> scan;  // none: no number read
  size_t scanLeft;               // characters the scan leaves
  uint32_t saturatedUnsigned;
  int64_t saturatedSigned;
};

constexpr uint32_t kMax = UINT32_MAX;
constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;

const Row kRows[] = {
    {"42", 42, 42, 0, 42, 42},
    {"  \t42x", 42, 42, 1, 42, 42},
    {"+7", 7, 7, 0, 7, 7},
    {"007", 7, 7, 0, 7, 7},
    {"-1", -1, kMax, 0, 0, -1},  // wraps, wraps, no sign, signed
    {"-12abc", -12, 4294967284u, 3, 0, -12},
    {"", 0, std::nullopt, 0, 0, 0},  // the scan reads nothing
    {"abc", 0, std::nullopt, 3, 0, 0},
    {"- 3", 0, std::nullopt, 3, 0, 0},  // a sign needs its digits at once
    {"0x10", 0, 0, 3, 0, 0},
    {"4294967295", -1, kMax, 0, kMax, kLimit},
    {"4294967297", 1, 1, 0, kMax, kLimit},  // past 32 bits: wraps or saturates
    {"-99999999999", -1215752191, 3079215105u, 0, 0, -kLimit},
    // Past 64 bits the scan gives its largest value.
    {"99999999999999999999999", -159383553, kMax, 0, kMax, kLimit},
    {"2147483648", INT32_MIN, 2147483648u, 0, 2147483648u, kLimit},
};

TEST(DecimalTest, TheFourReadersSideBySide) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(platform::ProfileDecimal(row.text), row.profile);
    std::string_view rest = row.text;
    uint32_t value = 12345;
    const bool read = platform::ScanUnsigned(rest, value);
    EXPECT_EQ(read, row.scan.has_value());
    if (row.scan)
      EXPECT_EQ(value, *row.scan);
    else
      EXPECT_EQ(value, 12345u);  // untouched
    EXPECT_EQ(rest.size(), read ? row.scanLeft : row.text.size());
    EXPECT_EQ(platform::SaturatedUnsigned(row.text), row.saturatedUnsigned);
    EXPECT_EQ(platform::SaturatedSigned(row.text), row.saturatedSigned);
  }
}

// No reader looks past the text it is given, so a number cut off by the
// end of a buffer ends there.
TEST(DecimalTest, TheTextEndsTheNumber) {
  const char buffer[] = "12345";
  const std::string_view cut(buffer, 2);
  EXPECT_EQ(platform::ProfileDecimal(cut), 12);
  std::string_view rest = cut;
  uint32_t value = 0;
  EXPECT_TRUE(platform::ScanUnsigned(rest, value));
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(platform::SaturatedUnsigned(cut), 12u);
  EXPECT_EQ(platform::SaturatedSigned(cut), 12);
}

}  // namespace
