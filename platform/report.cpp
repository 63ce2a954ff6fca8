#include "platform/report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace platform {

void ReportToHost(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length =
      static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  line[length++] = '\n';
  // One write, so the line is not mixed with the host's own.
  (void)!write(STDERR_FILENO, line, length);
}

}  // namespace platform
