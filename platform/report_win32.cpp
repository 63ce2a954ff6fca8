#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "platform/report.h"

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
  line[length] = '\0';
  OutputDebugStringA(line);
  // A host with a console shows it there too, in one write.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE)
    WriteFile(err, line, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace platform
