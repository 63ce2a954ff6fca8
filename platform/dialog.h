// Dialog windows from templates, with the Windows dialog semantics that the
// relayer relies on. Two back ends: FLTK (real windows on the host's UI
// thread) and headless (in memory). With neither chosen, creating a window
// fails.
//
// Every window keeps its controls' state in memory under the dialog layer's
// own lock; that state is the truth that every call reads and writes, from
// any thread, without waiting for the window's thread. The FLTK back end
// shows that state: the UI thread applies a change at once, and a change
// made on another thread reaches the widgets through Fl::awake. So no caller
// ever waits on the UI thread (whatever locks it holds), and a hung UI
// thread cannot stall the data thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A handle is an opaque serial number, never reused, so a stale handle finds
// no window instead of another one.
struct Dialog;
using DialogHandle = Dialog*;

// ---------------------------------------------------------------------------
// Styles (the Win32 values).
constexpr uint32_t kWsChild = 0x40000000;
constexpr uint32_t kWsVisible = 0x10000000;
constexpr uint32_t kWsCaption = 0x00C00000;
constexpr uint32_t kWsBorder = 0x00800000;
constexpr uint32_t kWsVScroll = 0x00200000;
constexpr uint32_t kWsSysMenu = 0x00080000;
constexpr uint32_t kWsGroup = 0x00020000;
constexpr uint32_t kWsTabStop = 0x00010000;
constexpr uint32_t kDsSetFont = 0x40;
constexpr uint32_t kDsModalFrame = 0x80;
constexpr uint32_t kEsLeft = 0x0;
constexpr uint32_t kEsRight = 0x2;
constexpr uint32_t kSsLeft = 0x0;
constexpr uint32_t kSsCenter = 0x1;
constexpr uint32_t kSsRight = 0x2;
constexpr uint32_t kBsPushButton = 0x0;
constexpr uint32_t kBsDefPushButton = 0x1;
constexpr uint32_t kBsAutoCheckBox = 0x3;
constexpr uint32_t kBsGroupBox = 0x7;
constexpr uint32_t kBsAutoRadioButton = 0x9;
constexpr uint32_t kBsTypeMask = 0xF;
constexpr uint32_t kCbsDropDownList = 0x3;

enum class ControlClass : uint8_t { Button, Edit, Static, ComboBox, Progress };

// One control of a template: rectangle in dialog units.
struct ControlTemplate {
  int id;
  ControlClass cls;
  const char* text;  // nullptr: none
  int x, y, cx, cy;
  uint32_t style;
};

struct DialogTemplate {
  const char* name;
  uint32_t style;
  int x, y, cx, cy;  // dialog units
  const char* title;
  int pointSize;
  const char* faceName;
  const ControlTemplate* controls;
  size_t controlCount;
};

// Makes a template known by its name (matched without regard to case).
// A second template of the same name replaces the first.
void RegisterDialogTemplate(const DialogTemplate* dialogTemplate);
const DialogTemplate* FindDialogTemplate(const char* name);

// Dialog units to pixels through the font's base units (Windows' rule:
// x * baseX / 4, y * baseY / 8, rounded).
struct PixelRect {
  int x, y, w, h;
};
PixelRect DialogUnitsToPixels(int x, int y, int cx, int cy, int baseX, int baseY);
// Base units of the font "MS SANS SERIF" at 8 points on a 96-dpi screen, the
// ones the headless back end uses.
constexpr int kDefaultBaseUnitX = 6;
constexpr int kDefaultBaseUnitY = 13;

// ---------------------------------------------------------------------------
// Messages (the Win32 values).
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kWmGetText = 0x000D;  // wParam: room with terminator; lParam: char*
constexpr uint32_t kWmGetTextLength = 0x000E;
constexpr uint32_t kWmInitDialog = 0x0110;
constexpr uint32_t kWmCommand = 0x0111;
constexpr uint32_t kBmGetCheck = 0x00F0;
constexpr uint32_t kBmSetCheck = 0x00F1;
constexpr uint32_t kCbAddString = 0x0143;
constexpr uint32_t kCbGetCount = 0x0146;
constexpr uint32_t kCbGetCurSel = 0x0147;
constexpr uint32_t kCbResetContent = 0x014B;
constexpr uint32_t kCbSetCurSel = 0x014E;
constexpr uint32_t kPbmSetPos = 1026;
constexpr uint32_t kPbmGetPos = 1032;
constexpr uint32_t kBnClicked = 0;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// Creates a modeless dialog from the named template (names match without
// regard to case) of module, owned by the window owner. proc may be null.
// The procedure gets WM_INITDIALOG on the calling thread before this
// returns. Returns nullptr when it cannot be created: no such template, no
// module, or no back end.
using DialogProc = intptr_t (*)(DialogHandle dialog, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);
DialogHandle CreateDialogWindow(const char* templateName, const void* module, uintptr_t owner,
                                DialogProc proc);
void ShowDialog(DialogHandle dialog);
void DestroyDialog(DialogHandle dialog);
// True while the window exists.
bool IsDialogWindow(DialogHandle dialog);

// Messages to a control, addressed by id. Post does not wait; send waits for
// the window's thread; send with a time-out gives up on a hung window. (Here
// none of them ever waits; see above.) Post refuses messages that carry a
// pointer (WM_SETTEXT, WM_GETTEXT, CB_ADDSTRING), as Windows does.
bool PostItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                     intptr_t lParam);
intptr_t SendItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
// As nothing here waits, the time-out is never reached.
bool SendItemMessageTimeout(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                            intptr_t lParam, uint32_t timeoutMs);

// Control helpers, each one message's worth.
bool SetItemText(DialogHandle dialog, int controlId, const char* text);
// Copies at most room - 1 characters and a terminator (room >= 1); returns
// the number copied, 0 (with an empty text) when there is no such control.
size_t GetItemText(DialogHandle dialog, int controlId, char* buffer, size_t room);
bool CheckItem(DialogHandle dialog, int controlId, bool checked);
bool IsItemChecked(DialogHandle dialog, int controlId);
// Checks id and clears the other radio buttons with ids first..last.
bool CheckRadioButton(DialogHandle dialog, int firstId, int lastId, int checkId);
bool EnableItem(DialogHandle dialog, int controlId, bool enabled);
bool IsItemEnabled(DialogHandle dialog, int controlId);
// Returns the new entry's index, or -1.
int ComboAddString(DialogHandle dialog, int controlId, const char* text);
bool ComboSetSelection(DialogHandle dialog, int controlId, int index);
int ComboSelection(DialogHandle dialog, int controlId);  // -1 when none
size_t ComboEntryText(DialogHandle dialog, int controlId, int index, char* buffer, size_t room);

// ---------------------------------------------------------------------------
// Message boxes: a caption, an icon, one OK button, owned by a window.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbIconError = 0x10;
// Returns kIdOk. The FLTK back end shows the box, which takes the
// application's input until it is answered, and returns at once: the caller
// may hold locks that other threads need, so nobody waits on a user. The
// headless back end calls the test's handler (see platform/testing.h).
int ShowMessageBox(DialogHandle owner, const char* text, const char* caption, uint32_t type);

// ---------------------------------------------------------------------------
// Back ends. Headless when NIMBUS_DIALOG=headless is in the environment (or
// a test chose it, see platform/testing.h); FLTK when the process has an
// FLTK display open (the host's main thread runs Fl::lock() and Fl::run());
// otherwise none.

// The calling thread is the host's UI thread (the one that opens the
// settings and sends the close request). Windows are built on their
// caller's thread; the close waits only for what it posted to this one.
void ClaimUiThread();

// Destroys every window, message box included, and waits until no call into
// this module is pending on the UI thread (at most about two seconds when
// the UI thread is hung). Run before the module is unloaded.
void CloseAllDialogs();

}  // namespace platform
