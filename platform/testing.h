// The dialog layer's test API: choosing the headless back end, reading and
// driving windows as a user would, and answering message boxes. It works on
// both back ends. Only tests and the back ends include it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace platform {

enum class DialogBackend { Automatic, Headless };
void ChooseDialogBackend(DialogBackend backend);

struct ControlSnapshot {
  int id;
  ControlClass cls;
  uint32_t style;
  PixelRect rect;
  std::string text;
  bool checked;
  bool enabled;
  std::vector<std::string> entries;
  int selection;
  int progress;
};
struct DialogSnapshot {
  std::string templateName;
  std::string title;
  uintptr_t owner;
  bool visible;
  PixelRect rect;
  std::vector<ControlSnapshot> controls;
};
std::vector<DialogHandle> OpenDialogs();
bool SnapshotDialog(DialogHandle dialog, DialogSnapshot* out);
// What a user's click does: nothing on a disabled control; an automatic
// check box toggles, an automatic radio button checks itself and clears the
// radio buttons of its group; then WM_COMMAND (id, BN_CLICKED) reaches the
// procedure on the calling thread. False when nothing was clicked.
bool ClickItem(DialogHandle dialog, int controlId);
// The user picks an entry of a drop-down list.
bool SelectItemEntry(DialogHandle dialog, int controlId, int index);
// The window's close box: WM_CLOSE to the procedure.
bool ClickCloseBox(DialogHandle dialog);

struct MessageBoxRecord {
  uintptr_t ownerSerial;  // the owner's handle as a number; 0 for none
  std::string text;
  std::string caption;
  uint32_t type;
};
// Headless boxes call the handler on the showing thread (it may block, as a
// user who has not answered yet); without one they are answered OK at once.
// The headless back end records every box it shows, for TakeMessageBoxes; a
// real window's box is not kept anywhere.
using MessageBoxHandler = std::function<int(const MessageBoxRecord&)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
std::vector<MessageBoxRecord> TakeMessageBoxes();

}  // namespace platform
