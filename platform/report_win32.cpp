#include <windows.h>

#include "platform/report_internal.h"

namespace platform {

void WriteReportLine(const char* line, size_t length) {
  OutputDebugStringA(line);
  // A host with a console shows it there too.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE)
    WriteFile(err, line, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace platform
