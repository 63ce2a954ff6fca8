// The one system call of ReportToHost: report.cpp formats the line, and
// report_posix.cpp or report_win32.cpp writes it.
#pragma once

#include <cstddef>

namespace platform {

// Writes line[0, length), which ends with '\n' and is followed by a '\0', in
// one write so that it is not mixed with the host's own lines.
void WriteReportLine(const char* line, size_t length);

}  // namespace platform
