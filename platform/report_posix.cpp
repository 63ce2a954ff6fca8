/*
 * Sends the line to standard error in a single write, whose result is ignored.
 */
#include <unistd.h>

#include "platform/report_internal.h"

namespace platform {

void WriteReportLine(const char* line, size_t length) {
  (void)!write(STDERR_FILENO, line, length);
}

}  // namespace platform
