// The decimal readers of the relayer, side by side. Each protocol reads
// numbers its own way, and the differences are deliberate:
//
// | reader             | blanks | sign      | no digits      | too large                 |
// |--------------------|--------|-----------|----------------|---------------------------|
// | ProfileDecimal     | yes    | + and -   | 0              | wraps to 32 bits          |
// | ScanUnsigned       | yes    | + and -   | false, no move | wraps; past 64 bits: max  |
// | SaturatedUnsigned  | yes    | + only    | 0              | UINT32_MAX                |
// | SaturatedSigned    | yes    | + and -   | 0              | +-(2^31)                  |
//
// ProfileDecimal is the settings file's and the settings window's: a
// negative value wraps (-1 is 0xFFFFFFFF), so the bit cuts of the callers
// apply. ScanUnsigned is the "%u" of the HTTP query and header scans: a
// negative value wraps as well, and it tells whether it read a number and
// where it ended. The XNS readers saturate instead: SaturatedUnsigned reads
// the id in a file name, SaturatedSigned the length of a READ.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

int32_t ProfileDecimal(std::string_view text);
// Advances text past what it read.
bool ScanUnsigned(std::string_view& text, uint32_t& value);
uint32_t SaturatedUnsigned(std::string_view text);
int64_t SaturatedSigned(std::string_view text);

}  // namespace platform
