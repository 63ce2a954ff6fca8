// Between the dialog layer's window state (dialog.cpp) and its view of real
// windows (dialog_fltk.cpp, or dialog_win32.cpp on Windows). Not for other
// folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/testing.h"

namespace platform::dialog_detail {

// What the view needs of one control, copied out under the state lock.
struct ControlView {
  size_t index;
  int id;
  ControlClass cls;
  uint32_t style;
  int x, y, cx, cy;  // dialog units
  std::string text;
  bool checked;
  bool enabled;
  std::vector<std::string> entries;
  int selection;
  int progress;
};

struct DialogView {
  uint64_t serial;
  const DialogTemplate* dialogTemplate;
  uintptr_t owner;
  std::string title;
  bool visible;
  std::vector<ControlView> controls;  // the changed ones, or all
};

// State side, called by the view on the UI thread without the state lock.
// Copies the controls marked changed (all of them with everything) and clears
// the marks; false when the window no longer exists.
bool TakeView(uint64_t serial, bool everything, DialogView* out);
void RecordBaseUnits(uint64_t serial, int baseX, int baseY);
void UserClicked(uint64_t serial, size_t index);
void UserTyped(uint64_t serial, size_t index, const char* text);
void UserSelected(uint64_t serial, size_t index, int selection);
// escape: the Escape key (IDCANCEL) rather than the close box (WM_CLOSE).
void UserClosed(uint64_t serial, bool escape);

// View side.
bool ViewDisplayOpen();
bool ViewOnUiThread();
void ViewClaimUiThread();
// On the UI thread these act at once; elsewhere they are carried there.
void ViewBuild(uint64_t serial);
void ViewSync(uint64_t serial);
void ViewTeardown(uint64_t serial);
int ViewMessageBox(uint64_t ownerSerial, const char* text, const char* caption, uint32_t type);
void ViewCloseAll();

}  // namespace platform::dialog_detail
