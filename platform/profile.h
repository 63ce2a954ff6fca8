// Private-profile files: "[section]" lines, then "key=value" lines. Sections
// and keys match without regard to case; a missing key gives the default;
// integers are read as decimal (white space, sign, digits). A write keeps
// other sections, other keys and comments, and replaces the file atomically
// (temporary file, then rename), so a reader never sees half a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

int32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path);
// Copies at most room - 1 characters and a terminator into out; returns the
// number of characters copied.
size_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                         char* out, size_t room, const char* path);
// False when the file cannot be written; a read-only file (no write bit, or
// no write access) is left untouched.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* path);

// Decimal text as ReadProfileInt reads it: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. Digits past
// 32 bits wrap, as the bit cuts of the callers expect.
int32_t ParseDecimalInt(const char* text);

}  // namespace platform
