// What the host program needs of its system beyond the relayer's platform
// layer: its own folder, the events that wake its main loop (a stop signal,
// the end of --once), and the headless loop over those events and standard
// input. On Windows the loop also serves the windows of the main thread, so
// that the plug-ins' dialogs work without a main window.
#pragma once

#include <functional>
#include <string>

namespace dvbcore {

// The folder of the program file, without a trailing separator.
std::string ProgramFolder();

// Events for the main loop: 'S' a stop signal, 'O' the end of --once.
bool OpenEvents();
// From any thread, and from a signal handler.
void PostEvent(char event);
// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) post 'S'; a peer
// that goes away is a send error, not the end.
void CatchStopSignals();
// The file descriptor the events arrive on, for a window loop to watch
// (POSIX only; -1 elsewhere), and the reading of what arrived there.
int EventSource();
std::string TakeEvents();

struct ConsoleHooks {
  std::function<bool()> done;
  std::function<void(char event)> event;
  // A piece of standard input; n <= 0 at its end.
  std::function<void(const char* data, long n)> input;
};
// Runs until done(): events, standard input, and on Windows the messages of
// the main thread's windows.
void RunHeadlessLoop(const ConsoleHooks& hooks);
// A short wait during shutdown that keeps the main thread's windows served.
void ServeBriefly();

}  // namespace dvbcore
