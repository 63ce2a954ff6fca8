// Windows: the host has no main window. The plug-ins' dialogs are served by
// the headless loop (console_win32.cpp).
#include "host/app/main_window.h"

namespace dvbcore {

class MainWindow {};

bool OpenDisplay() {
  return false;
}

MainWindow* CreateMainWindow(const std::vector<Channel>&, const std::vector<std::string>&,
                             MainWindowHooks) {
  return nullptr;
}
uintptr_t MainWindowHandle(MainWindow*) {
  return 0;
}
void ShowMainWindow(MainWindow*) {}
void CloseAllWindows() {}
void LockUi() {}
void RunWindowLoop(const ConsoleHooks& hooks) {
  RunHeadlessLoop(hooks);
}
void WaitForUi(double) {
  ServeBriefly();
}

}  // namespace dvbcore
