// The host's main window (FLTK): the channel list (a double-click tunes), the
// current channel and its signal, and a settings button per plug-in. It runs
// on the main thread, which is the UI thread and makes every plug-in call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/app/console.h"
#include "host/core/dvbcore.h"

namespace dvbcore {

struct MainWindowHooks {
  std::function<void(uint32_t id)> tune;
  std::function<void(size_t plugin)> settings;
  std::function<void()> close;  // the close box
};

// Opens the display named by DISPLAY for FLTK; false when there is none
// (always on Windows, where the host has no main window).
bool OpenDisplay();

class MainWindow;
MainWindow* CreateMainWindow(const std::vector<Channel>& channels,
                             const std::vector<std::string>& pluginNames, MainWindowHooks hooks);
// The window handle handed to the plug-ins (the Fl_Window pointer).
uintptr_t MainWindowHandle(MainWindow* window);
void ShowMainWindow(MainWindow* window);
// Hides every window, so that the FLTK loop ends.
void CloseAllWindows();

// Lets other threads drive the windows (Fl::lock).
void LockUi();
// Serves the windows, the loop's events and standard input until done() or
// until no window is left.
void RunWindowLoop(const ConsoleHooks& hooks);
// Serves the windows for at most `seconds`.
void WaitForUi(double seconds);

}  // namespace dvbcore
