/*
 * Feeds the player from a Win32 handle, a file or the read end of a pipe from a cmd.exe command,
 * with an event object as the wake-up. An anonymous pipe cannot be waited on together with an
 * event, so WaitReadable alternates between a peek at the pipe and a short wait on the event. Read
 * peeks again and asks a command's pipe for no more than it holds. The end of a command shows as a
 * broken pipe, which WaitReadable notes in `ended` and Read turns into 0.
 */
#include <windows.h>

#include <cstring>

#include "host/app/channel_list.h"
#include "host/app/source.h"

namespace dvbcore {
namespace {

// System texts end in a line break, which is cut so that the reason fits into one line. A code
// without a text gives n = 0 and so "error N".
std::string Reason(DWORD code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  std::string why(text, n);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
    why.pop_back();
  return why.empty() ? "error " + std::to_string(code) : why;
}

// How often a command's silent pipe is looked at while waiting.
constexpr DWORD kPipeLookMs = 5;

}  // namespace

struct Wakeup::Impl {
  HANDLE event = nullptr;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {
  // Auto-reset: the wait that sees the signal also clears it, and several signals before a wait
  // count as one.
  impl_->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

Wakeup::~Wakeup() {
  CloseHandle(impl_->event);
}

void Wakeup::Signal() {
  SetEvent(impl_->event);
}

void Wakeup::Wait(int64_t timeoutUs) {
  DWORD ms = INFINITE;
  if (timeoutUs >= 0) {
    // Rounds up, so that a fraction does not cut the wait short: 1500 us give 2 ms, 0 stays 0. A
    // time too long for a DWORD is capped just below INFINITE, which would mean no limit.
    const int64_t rounded = (timeoutUs + 999) / 1000;
    ms = rounded >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(rounded);
  }
  WaitForSingleObject(impl_->event, ms);
}

struct Source::Impl {
  std::string name;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE process = nullptr;
  bool isFile = false;
  bool ended = false;  // a command's pipe has no writer left
};

Source::Source() : impl_(std::make_unique<Impl>()) {}
Source::~Source() {
  Close();
}

bool Source::IsFile() const {
  return impl_->isFile;
}

bool Source::Open(const std::string& source, const std::string& folder, std::string& error) {
  Impl& s = *impl_;
  s.name = source;
  s.ended = false;
  if (source.rfind(kExecPrefix, 0) == 0) {
    std::string command = "cmd.exe /c " + source.substr(std::strlen(kExecPrefix));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
      error = "cannot make a pipe (" + Reason(GetLastError()) + ")";
      return false;
    }
    // Only the write end may be inherited; a read end copied into the command would keep the pipe
    // open after the host closes its own.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = INVALID_HANDLE_VALUE;
    start.hStdOutput = writeEnd;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, folder.c_str(), &start, &info);
    // The command has its own copy by now; with the host's still open, the pipe would not break
    // when the command ends.
    CloseHandle(writeEnd);
    if (!started) {
      error = "cannot start the command (" + Reason(GetLastError()) + ")";
      CloseHandle(readEnd);
      return false;
    }
    CloseHandle(info.hThread);
    s.file = readEnd;
    s.process = info.hProcess;
    return true;
  }
  s.file = CreateFileA(source.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (s.file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // CreateFileA fails on a folder too, so the attributes tell that case apart. The code is saved
    // first because this call can replace the last error.
    const DWORD attributes = GetFileAttributesA(source.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      error = "is a folder, not a program stream file";
    else
      error = "cannot open (" + Reason(code) + ")";
    return false;
  }
  s.isFile = GetFileType(s.file) == FILE_TYPE_DISK;
  LARGE_INTEGER size{};
  if (s.isFile && GetFileSizeEx(s.file, &size) && size.QuadPart == 0) {
    error = "empty file";
    Close();
    return false;
  }
  return true;
}

bool Source::Rewind(const std::string& folder, std::string& error) {
  Impl& s = *impl_;
  // A file that is still there by its name starts again; one that has gone
  // is opened again by its name, which then fails.
  LARGE_INTEGER start{};
  if (s.isFile && GetFileAttributesA(s.name.c_str()) != INVALID_FILE_ATTRIBUTES &&
      SetFilePointerEx(s.file, start, nullptr, FILE_BEGIN))
    return true;
  const std::string again = s.name;
  Close();
  return Open(again, folder, error);
}

void Source::Close() {
  Impl& s = *impl_;
  if (s.file != INVALID_HANDLE_VALUE) CloseHandle(s.file);
  s.file = INVALID_HANDLE_VALUE;
  if (s.process != nullptr) {
    // Give the command a second to end after its pipe closed, then end it.
    if (WaitForSingleObject(s.process, 1000) != WAIT_OBJECT_0) {
      TerminateProcess(s.process, 1);
      WaitForSingleObject(s.process, INFINITE);
    }
    CloseHandle(s.process);
    s.process = nullptr;
  }
}

// Only for a pipe: PeekNamedPipe fails on a disk file, and that would mark the source as ended.
// Data is looked at first, so a signal stays pending while the pipe still holds bytes.
Source::Ready Source::WaitReadable(Wakeup& wake) {
  Impl& s = *impl_;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(s.file, nullptr, 0, nullptr, &available, nullptr)) {
      // No writer left: the read that follows sees the end.
      s.ended = true;
      return Ready::Data;
    }
    if (available > 0) return Ready::Data;
    if (WaitForSingleObject(wake.impl_->event, kPipeLookMs) == WAIT_OBJECT_0) return Ready::Woken;
  }
}

long Source::Read(uint8_t* into, size_t room, std::string& error) {
  Impl& s = *impl_;
  if (s.ended) return 0;
  DWORD got = 0;
  if (!s.isFile && s.process != nullptr) {
    // Never more than the pipe holds, so that the read does not block.
    DWORD available = 0;
    if (PeekNamedPipe(s.file, nullptr, 0, nullptr, &available, nullptr) && available < room)
      room = available;
    // A result of 0 would mean the end, so an empty pipe is reported as nothing yet.
    if (room == 0) return kNothingYet;
  }
  if (!ReadFile(s.file, into, static_cast<DWORD>(room), &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    error = Reason(code);
    return -1;
  }
  return static_cast<long>(got);
}

}  // namespace dvbcore
