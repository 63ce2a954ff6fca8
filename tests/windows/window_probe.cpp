// window_probe.exe TITLE: finds the top-level window with that title (waiting
// up to ten seconds) and prints it and each of its controls, one line each,
// in the order of the controls: "window TITLE WIDTHxHEIGHT", then
// "control CLASS ID STYLE TEXT". Exit 1 when there is no such window. The
// e2e tests read the real Win32 controls through it under Wine.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string TextOf(HWND hwnd) {
  char text[512] = {};
  // WM_GETTEXT, as a control of another process keeps its text to itself.
  SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, 2000, nullptr);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_probe TITLE\n");
    return 2;
  }
  HWND window = nullptr;
  for (int i = 0; i < 200 && window == nullptr; ++i) {
    window = FindWindowA(nullptr, argv[1]);
    if (window == nullptr) Sleep(50);
  }
  if (window == nullptr) {
    std::printf("no window \"%s\"\n", argv[1]);
    return 1;
  }
  RECT r{};
  GetClientRect(window, &r);
  std::printf("window %s %ldx%ld\n", TextOf(window).c_str(), r.right - r.left, r.bottom - r.top);
  for (HWND c = GetWindow(window, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    char cls[64] = {};
    GetClassNameA(c, cls, sizeof cls);
    std::printf("control %s %d 0x%08lx %s\n", cls, GetDlgCtrlID(c),
                static_cast<unsigned long>(GetWindowLongA(c, GWL_STYLE)), TextOf(c).c_str());
  }
  return 0;
}
