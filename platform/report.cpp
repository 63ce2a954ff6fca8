/*
 * Formats a message into a fixed buffer on the stack, ends it with a newline and passes it to
 * WriteReportLine.
 */
#include "platform/report.h"

#include <cstdarg>
#include <cstdio>

#include "platform/report_internal.h"

namespace platform {

void ReportToHost(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length it needed: for 600 characters, 510 are kept, with '\n' at 510 and
  // '\0' at 511.
  size_t length =
      static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  line[length++] = '\n';
  line[length] = '\0';
  WriteReportLine(line, length);
}

}  // namespace platform
