#include <windows.h>

#include <atomic>
#include <mutex>

#include "host/app/console.h"

namespace dvbcore {
namespace {

// Set when events or input wait; the loop sleeps on it and on the messages
// of the main thread's windows.
HANDLE Ready = nullptr;
std::mutex Lock;
std::string Events;  // guarded by Lock
std::string Input;   // guarded by Lock
bool InputEnded = false;

BOOL WINAPI OnControl(DWORD kind) {
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
    PostEvent('S');
    return TRUE;
  }
  return FALSE;
}

// Standard input is read on its own thread, as a console or pipe handle
// cannot be waited for together with window messages.
DWORD WINAPI ReadInput(void*) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char data[4096];
  for (;;) {
    DWORD n = 0;
    const bool ok = ReadFile(in, data, sizeof data, &n, nullptr) != 0;
    std::lock_guard<std::mutex> guard(Lock);
    if (!ok || n == 0) {
      InputEnded = true;
      SetEvent(Ready);
      return 0;
    }
    Input.append(data, n);
    SetEvent(Ready);
  }
}

void ServeMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

std::string ProgramFolder() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string p(path, n);
  return p.substr(0, p.find_last_of("\\/"));
}

bool OpenEvents() {
  Ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return Ready != nullptr;
}

void PostEvent(char event) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    Events += event;
  }
  SetEvent(Ready);
}

void CatchStopSignals() {
  SetConsoleCtrlHandler(OnControl, TRUE);
}

int EventSource() {
  return -1;
}

std::string TakeEvents() {
  std::lock_guard<std::mutex> guard(Lock);
  std::string taken;
  taken.swap(Events);
  return taken;
}

void RunHeadlessLoop(const ConsoleHooks& hooks) {
  HANDLE reader = CreateThread(nullptr, 0, ReadInput, nullptr, 0, nullptr);
  bool inputOpen = true;
  while (!hooks.done()) {
    MsgWaitForMultipleObjects(1, &Ready, FALSE, INFINITE, QS_ALLINPUT);
    ServeMessages();
    for (char e : TakeEvents())
      if (!hooks.done()) hooks.event(e);
    std::string input;
    bool ended;
    {
      std::lock_guard<std::mutex> guard(Lock);
      input.swap(Input);
      ended = InputEnded;
    }
    if (!hooks.done() && !input.empty()) hooks.input(input.data(), static_cast<long>(input.size()));
    if (!hooks.done() && ended && inputOpen) {
      inputOpen = false;
      hooks.input(nullptr, 0);
    }
  }
  // The process cannot end while a read of a pipe still blocks in it.
  if (reader != nullptr) {
    CancelSynchronousIo(reader);
    WaitForSingleObject(reader, 1000);
    CloseHandle(reader);
  }
}

void ServeBriefly() {
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
  ServeMessages();
}

}  // namespace dvbcore
