/*
 * Reads decimal numbers from text that need not end in a zero byte. Each reader skips blanks,
 * takes an optional sign and then the digits up to the first other character. They part ways in
 * what a sign, a missing number and an overflow give.
 */
#include "platform/decimal.h"

#include <algorithm>

namespace platform {
namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips leading blanks; the index of the first other character.
size_t SkipBlanks(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

}  // namespace

int32_t ProfileDecimal(std::string_view text) {
  size_t at = SkipBlanks(text);
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  uint32_t value = 0;
  // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1.
  for (; at < text.size() && IsDigit(text[at]); ++at)
    value = value * 10u + static_cast<uint32_t>(text[at] - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

bool ScanUnsigned(std::string_view& text, uint32_t& value) {
  size_t at = SkipBlanks(text);
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t first = at;
  uint64_t number = 0;
  bool overflow = false;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    const uint64_t d = static_cast<uint64_t>(text[at] - '0');
    // Tested before the multiplication, which would wrap unseen. The loop goes on after an
    // overflow, so that the whole digit run is consumed.
    if (number > (UINT64_MAX - d) / 10)
      overflow = true;
    else
      number = number * 10 + d;
  }
  // A lone sign or blanks fail here, before text or value is changed.
  if (at == first) return false;
  // An out-of-range number reads as the largest value, sign or not; a
  // negative one wraps around, as the C library's unsigned conversion does.
  if (overflow)
    number = UINT64_MAX;
  else if (negative)
    number = 0 - number;
  // Keeps the low 32 bits: "-1" gives 0xFFFFFFFF, "4294967296" gives 0.
  value = static_cast<uint32_t>(number);
  text.remove_prefix(at);
  return true;
}

uint32_t SaturatedUnsigned(std::string_view text) {
  size_t at = SkipBlanks(text);
  if (at < text.size() && text[at] == '+') ++at;
  uint64_t value = 0;
  // Clamped at each digit, so the 64-bit product cannot overflow however long the number is.
  for (; at < text.size() && IsDigit(text[at]); ++at)
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'), UINT32_MAX);
  return static_cast<uint32_t>(value);
}

int64_t SaturatedSigned(std::string_view text) {
  size_t at = SkipBlanks(text);
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  // The clamp is 2147483648, one more than an int32_t holds, so that the negative end reaches
  // -2147483648.
  for (; at < text.size() && IsDigit(text[at]); ++at)
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX + int64_t{1});
  return negative ? -value : value;
}

}  // namespace platform
