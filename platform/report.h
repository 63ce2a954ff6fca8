// One line for the host's log, for a fault the user must hear of that no
// window can show (a server that cannot have its port at start-up). On
// POSIX the host's log is its standard error; the Windows build writes the
// line to the debugger output and to its console, where it has one.
#pragma once

namespace platform {

// printf-style; the line ends with a newline of its own.
void ReportToHost(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
