// Dialog windows: templates, the windows' state, control messages, message
// boxes, and the headless back end. The view of real windows is in
// dialog_fltk.cpp (FLTK) or dialog_win32.cpp (Win32).
#include "platform/dialog.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dialog_internal.h"
#include "platform/testing.h"

namespace platform {

using namespace dialog_detail;

namespace {

// Fixed for a window when it is created. Headless keeps its state in memory only; Window also
// passes its changes to the view.
enum class Backend { Headless, Window };

// The live state of one control. The template pointer is borrowed, so a registered template must
// outlive every window made from it.
struct ControlState {
  const ControlTemplate* tmpl;
  std::string text;
  bool checked = false;
  bool enabled = true;
  std::vector<std::string> entries;
  // -1 while no entry is chosen; otherwise an index into entries.
  int selection = -1;
  int progress = 0;
  // Set by whatever the view has not seen yet, and cleared by TakeView. It starts true, so a new
  // control is part of the first view taken.
  bool changed = true;
};

// One open window. Its controls stand in template order and are neither added nor removed after
// creation, so an index into them stays valid as long as the window does.
struct DialogState {
  uint64_t serial;
  const DialogTemplate* tmpl;
  DialogProc proc;
  uintptr_t owner;
  Backend backend;
  std::string title;
  bool visible = false;
  // Pixels per dialog base unit, used to turn template units into pixels. The defaults hold until
  // the view reports its own through RecordBaseUnits.
  int baseX = kDefaultBaseUnitX;
  int baseY = kDefaultBaseUnitY;
  std::vector<ControlState> controls;
};

// Guards every window's state. Never held while a procedure, a message-box
// handler or the FLTK view runs.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
// Open windows by serial. The map is ordered and serials only grow, so walking it gives the
// windows in order of creation.
std::map<uint64_t, std::unique_ptr<DialogState>>& Windows() {
  static std::map<uint64_t, std::unique_ptr<DialogState>> windows;
  return windows;
}
// Guarded by StateLock. It starts at 1 so that no window gets the null handle, and a destroyed
// window's serial is not handed out again.
uint64_t NextSerial = 1;

std::mutex& TemplateLock() {
  static std::mutex lock;
  return lock;
}
// Registered templates, borrowed and not owned. Guarded by TemplateLock, which is separate from
// StateLock, so a lookup does not hold up the windows.
std::vector<const DialogTemplate*>& Templates() {
  static std::vector<const DialogTemplate*> templates;
  return templates;
}

std::mutex& BoxLock() {
  static std::mutex lock;
  return lock;
}
MessageBoxHandler& BoxHandler() {
  static MessageBoxHandler handler;
  return handler;
}
// Boxes that headless mode answered, oldest first, until TakeMessageBoxes collects them. Guarded
// by BoxLock, like the handler.
std::vector<MessageBoxRecord>& BoxLog() {
  static std::vector<MessageBoxRecord> log;
  return log;
}

std::atomic<int> ChosenBackend{-1};  // -1: not yet read from the environment

// Reads NIMBUS_DIALOG on first use and keeps the answer. Only the value "headless", in any case,
// selects that back end; an unset variable or any other value means real windows.
bool HeadlessChosen() {
  int chosen = ChosenBackend.load();
  if (chosen < 0) {
    const char* env = std::getenv("NIMBUS_DIALOG");
    chosen = (env != nullptr && strcasecmp(env, "headless") == 0) ? 1 : 0;
    int expected = -1;
    // Stores only over -1, so a choice made meanwhile by ChooseDialogBackend or another thread
    // stands; the load after it picks up whichever value won.
    ChosenBackend.compare_exchange_strong(expected, chosen);
    chosen = ChosenBackend.load();
  }
  return chosen == 1;
}

// A handle is the serial itself, not an address. One kept after its window is gone therefore finds
// nothing in the map instead of pointing at freed memory.
uint64_t SerialOf(DialogHandle dialog) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dialog));
}
DialogHandle HandleOf(uint64_t serial) {
  return reinterpret_cast<DialogHandle>(static_cast<uintptr_t>(serial));
}

// Under StateLock.
DialogState* Find(uint64_t serial) {
  // The pointer may be used only while the lock is held, since DestroyDialog on another thread can
  // remove the window as soon as it is released.
  auto it = Windows().find(serial);
  return it == Windows().end() ? nullptr : it->second.get();
}
// Takes a null state so that callers can pass the result of Find straight in. If several controls
// share an id, the first in template order is found.
ControlState* FindControl(DialogState* state, int id) {
  if (state == nullptr) return nullptr;
  for (auto& control : state->controls) {
    if (control.tmpl->id == id) return &control;
  }
  return nullptr;
}

// The button types are values within the masked bits and not separate flags, so they are compared
// after masking and never tested bit by bit.
bool IsRadio(const ControlState& c) {
  return c.tmpl->cls == ControlClass::Button && (c.tmpl->style & kBsTypeMask) == kBsAutoRadioButton;
}
bool IsCheckBox(const ControlState& c) {
  return c.tmpl->cls == ControlClass::Button && (c.tmpl->style & kBsTypeMask) == kBsAutoCheckBox;
}

// Clears the other radio buttons of index's group: the run of controls from
// the last one with WS_GROUP at or before it up to the next one with WS_GROUP.
void ClearRadioGroup(DialogState* state, size_t index) {
  // With WS_GROUP on controls 1 and 4 and index 3, first walks back to 1, and the loop visits 1, 2
  // and 3 and stops at 4. With no WS_GROUP before index, the group begins at control 0.
  size_t first = index;
  while (first > 0 && (state->controls[first].tmpl->style & kWsGroup) == 0) --first;
  for (size_t i = first; i < state->controls.size(); ++i) {
    if (i != first && (state->controls[i].tmpl->style & kWsGroup) != 0) break;
    auto& c = state->controls[i];
    if (i != index && IsRadio(c) && c.checked) {
      c.checked = false;
      c.changed = true;
    }
  }
}

// Copies what fits and always ends it with a zero byte when there is room for one. "abcdefg" with
// room 5 copies min(7, 4) = 4 characters, stores "abcd" and returns 4, the length without the
// zero.
size_t CopyBounded(const std::string& text, char* buffer, size_t room) {
  if (buffer == nullptr || room == 0) return 0;
  size_t n = std::min(text.size(), room - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

// The one place where a message changes a control. Under StateLock.
intptr_t Apply(ControlState& c, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kWmSetText: {
      // The caller's pointer travels in lParam and its text is copied here, so it need not live
      // longer than the call. Null counts as empty text.
      const char* text = reinterpret_cast<const char*>(lParam);
      c.text = text != nullptr ? text : "";
      c.changed = true;
      return 1;
    }
    case kWmGetText:
      // wParam is the size of the buffer in lParam, including the byte for the closing zero.
      return static_cast<intptr_t>(CopyBounded(c.text, reinterpret_cast<char*>(lParam), wParam));
    case kWmGetTextLength:
      return static_cast<intptr_t>(c.text.size());
    case kBmGetCheck:
      return c.checked ? 1 : 0;
    // Sets this control alone. The other radio buttons of its group stay as they are; only Click
    // and CheckRadioButton clear those.
    case kBmSetCheck:
      c.checked = wParam != 0;
      c.changed = true;
      return 0;
    case kCbAddString: {
      // Other control classes hold no entries, so they answer -1, which cannot be mistaken for the
      // index of a new entry.
      if (c.tmpl->cls != ControlClass::ComboBox) return -1;
      const char* text = reinterpret_cast<const char*>(lParam);
      c.entries.emplace_back(text != nullptr ? text : "");
      c.changed = true;
      return static_cast<intptr_t>(c.entries.size() - 1);
    }
    case kCbGetCount:
      return static_cast<intptr_t>(c.entries.size());
    case kCbGetCurSel:
      return c.selection;
    case kCbResetContent:
      c.entries.clear();
      c.selection = -1;
      c.changed = true;
      return 0;
    case kCbSetCurSel: {
      // The index arrives unsigned and is cast back, so -1 is negative again. It and any index
      // past the last entry clear the selection and give -1: with 3 entries, 2 is accepted and 3
      // is not.
      auto index = static_cast<intptr_t>(wParam);
      bool inRange = index >= 0 && static_cast<size_t>(index) < c.entries.size();
      c.selection = inRange ? static_cast<int>(index) : -1;
      c.changed = true;
      return inRange ? index : -1;
    }
    case kPbmSetPos: {
      // The default range, 0 to 100; the previous position is the result.
      int previous = c.progress;
      auto pos = static_cast<intptr_t>(wParam);
      // Positions outside the range are pulled to its ends: 150 becomes 100 and -5 becomes 0.
      c.progress = static_cast<int>(std::clamp<intptr_t>(pos, 0, 100));
      c.changed = true;
      return previous;
    }
    case kPbmGetPos:
      return c.progress;
    default:
      // An unknown message leaves the control alone. Message still reports true for it, because
      // the control was found.
      return 0;
  }
}

// After a change: the view shows it.
void Changed(uint64_t serial, Backend backend) {
  // Call this with StateLock released. The view gets at the state through functions such as
  // TakeView, which take that lock, and it is not recursive.
  if (backend == Backend::Window) ViewSync(serial);
}

// The common path of the item functions: find and change the control under the lock, then let the
// view catch up outside it. False means that the window or the control does not exist, and *result
// is then left as the caller set it.
bool Message(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
             intptr_t lParam, intptr_t* result) {
  uint64_t serial = SerialOf(dialog);
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    ControlState* control = FindControl(state, controlId);
    if (control == nullptr) return false;
    *result = Apply(*control, message, wParam, lParam);
    // Copied out because the state may be destroyed once the lock is released.
    backend = state->backend;
  }
  Changed(serial, backend);
  return true;
}

// A real box goes to the view and is not logged. A headless one is logged and answered by the
// handler, or with kIdOk when none is set.
int ShowBox(uint64_t ownerSerial, const char* text, const char* caption, uint32_t type,
            Backend backend) {
  MessageBoxRecord record{static_cast<uintptr_t>(ownerSerial), text != nullptr ? text : "",
                          caption != nullptr ? caption : "", type};
  if (backend == Backend::Window) return ViewMessageBox(ownerSerial, text, caption, type);
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> guard(BoxLock());
    BoxLog().push_back(record);
    // The handler is copied and called after the lock is released, so it may itself call
    // TakeMessageBoxes or SetMessageBoxHandler without a deadlock.
    handler = BoxHandler();
  }
  return handler ? handler(record) : kIdOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Templates.

void RegisterDialogTemplate(const DialogTemplate* dialogTemplate) {
  // Names are compared without regard to case, and a second template of the same name takes the
  // first one's place. Windows already open keep the template they were created from.
  std::lock_guard<std::mutex> guard(TemplateLock());
  auto& all = Templates();
  for (auto& existing : all) {
    if (strcasecmp(existing->name, dialogTemplate->name) == 0) {
      existing = dialogTemplate;
      return;
    }
  }
  all.push_back(dialogTemplate);
}

const DialogTemplate* FindDialogTemplate(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(TemplateLock());
  for (auto* t : Templates()) {
    if (strcasecmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

PixelRect DialogUnitsToPixels(int x, int y, int cx, int cy, int baseX, int baseY) {
  // MulDiv rounding: (a * b + c / 2) / c for non-negative values.
  auto scale = [](int v, int base, int div) {
    // Multiplied in long long, so that large coordinates do not overflow before the division.
    long long p = static_cast<long long>(v) * base;
    // Halves round away from zero, on both sides. For v = 7, base 6 and div 4 the product is 42,
    // and (42 + 2) / 4 gives 11 for the exact 10.5; v = -7 gives -11.
    return static_cast<int>(p >= 0 ? (p + div / 2) / div : -((-p + div / 2) / div));
  };
  // Across, a base unit spans 4 dialog units, and down it spans 8, hence the two divisors.
  return {scale(x, baseX, 4), scale(y, baseY, 8), scale(cx, baseX, 4), scale(cy, baseY, 8)};
}

// ---------------------------------------------------------------------------
// Windows.

DialogHandle CreateDialogWindow(const char* templateName, const void* module, uintptr_t owner,
                                DialogProc proc) {
  // Null comes back for an unknown template, a null module, or when neither headless mode nor a
  // display is at hand. The module is only checked for null here.
  const DialogTemplate* tmpl = FindDialogTemplate(templateName);
  if (tmpl == nullptr || module == nullptr) return nullptr;
  Backend backend;
  if (HeadlessChosen()) {
    backend = Backend::Headless;
  } else if (ViewDisplayOpen()) {
    backend = Backend::Window;
  } else {
    return nullptr;
  }

  auto state = std::make_unique<DialogState>();
  state->tmpl = tmpl;
  state->proc = proc;
  state->owner = owner;
  state->backend = backend;
  state->title = tmpl->title != nullptr ? tmpl->title : "";
  for (size_t i = 0; i < tmpl->controlCount; ++i) {
    ControlState c;
    c.tmpl = &tmpl->controls[i];
    // A combo box starts with empty text even if its template has some; its entries come from
    // kCbAddString.
    if (c.tmpl->text != nullptr && c.tmpl->cls != ControlClass::ComboBox) c.text = c.tmpl->text;
    c.enabled = true;
    state->controls.push_back(std::move(c));
  }
  uint64_t serial;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    // The window enters the map before its procedure runs, so that the procedure can already use
    // the handle to fill the controls.
    serial = NextSerial++;
    state->serial = serial;
    Windows()[serial] = std::move(state);
  }
  DialogHandle handle = HandleOf(serial);
  // Called without the lock, since the procedure will call functions here that take it. What it
  // changes in a real window already reaches ViewSync, before ViewBuild has run for this serial.
  if (proc != nullptr) proc(handle, kWmInitDialog, 0, 0);
  // WS_VISIBLE: shown once the procedure has set it up.
  {
    std::lock_guard<std::mutex> guard(StateLock());
    // Looked up again, because the earlier pointer was moved into the map and the procedure was
    // free to destroy the window.
    DialogState* s = Find(serial);
    if (s == nullptr) return nullptr;  // the procedure destroyed it
    s->visible = (tmpl->style & kWsVisible) != 0;
  }
  if (backend == Backend::Window) ViewBuild(serial);
  return handle;
}

void ShowDialog(DialogHandle dialog) {
  uint64_t serial = SerialOf(dialog);
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    if (state == nullptr) return;
    state->visible = true;
    backend = state->backend;
  }
  Changed(serial, backend);
}

void DestroyDialog(DialogHandle dialog) {
  uint64_t serial = SerialOf(dialog);
  std::unique_ptr<DialogState> gone;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    auto it = Windows().find(serial);
    if (it == Windows().end()) return;
    // The state leaves the map under the lock and is torn down outside it. From then on the handle
    // is unknown, so a second call returns at once. The procedure is not told.
    gone = std::move(it->second);
    Windows().erase(it);
  }
  if (gone->backend == Backend::Window) ViewTeardown(serial);
}

bool IsDialogWindow(DialogHandle dialog) {
  std::lock_guard<std::mutex> guard(StateLock());
  return Find(SerialOf(dialog)) != nullptr;
}

// ---------------------------------------------------------------------------
// Messages.

bool PostItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) {
  // Refuses the messages whose lParam is a pointer to text or to a buffer. The others are not
  // queued: they are applied before the call returns, and their result is dropped.
  if (message == kWmSetText || message == kWmGetText || message == kCbAddString) return false;
  intptr_t result = 0;
  return Message(dialog, controlId, message, wParam, lParam, &result);
}

// Gives 0 for a missing window or control too, so a caller who must tell that from a real 0 needs
// one of the functions that return bool.
intptr_t SendItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) {
  intptr_t result = 0;
  Message(dialog, controlId, message, wParam, lParam, &result);
  return result;
}

bool SendItemMessageTimeout(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                            intptr_t lParam, uint32_t) {
  // The message is applied on the calling thread, so no window thread has to answer and the time
  // limit has no effect.
  intptr_t result = 0;
  return Message(dialog, controlId, message, wParam, lParam, &result);
}

bool SetItemText(DialogHandle dialog, int controlId, const char* text) {
  intptr_t result = 0;
  return Message(dialog, controlId, kWmSetText, 0, reinterpret_cast<intptr_t>(text), &result);
}

size_t GetItemText(DialogHandle dialog, int controlId, char* buffer, size_t room) {
  if (buffer == nullptr || room == 0) return 0;
  // Emptied first, so the caller holds a valid string even if the control does not exist.
  buffer[0] = '\0';
  intptr_t result = 0;
  if (!Message(dialog, controlId, kWmGetText, room, reinterpret_cast<intptr_t>(buffer), &result))
    return 0;
  return static_cast<size_t>(result);
}

bool CheckItem(DialogHandle dialog, int controlId, bool checked) {
  intptr_t result = 0;
  return Message(dialog, controlId, kBmSetCheck, checked ? 1 : 0, 0, &result);
}

bool IsItemChecked(DialogHandle dialog, int controlId) {
  return SendItemMessage(dialog, controlId, kBmGetCheck, 0, 0) == 1;
}

// Goes by the id range and not by WS_GROUP. With 10, 12 and 11, button 11 is checked and 10 and 12
// are cleared. A checkId outside the range clears all buttons in it. The result is true whenever
// the window exists.
bool CheckRadioButton(DialogHandle dialog, int firstId, int lastId, int checkId) {
  uint64_t serial = SerialOf(dialog);
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    if (state == nullptr) return false;
    for (auto& c : state->controls) {
      int id = c.tmpl->id;
      if (id < firstId || id > lastId || c.tmpl->cls != ControlClass::Button) continue;
      c.checked = id == checkId;
      c.changed = true;
    }
    backend = state->backend;
  }
  Changed(serial, backend);
  return true;
}

// Disabling stops clicks and SelectItemEntry. Messages from the program still change a disabled
// control.
bool EnableItem(DialogHandle dialog, int controlId, bool enabled) {
  uint64_t serial = SerialOf(dialog);
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    ControlState* c = FindControl(state, controlId);
    if (c == nullptr) return false;
    c->enabled = enabled;
    c->changed = true;
    backend = state->backend;
  }
  Changed(serial, backend);
  return true;
}

bool IsItemEnabled(DialogHandle dialog, int controlId) {
  std::lock_guard<std::mutex> guard(StateLock());
  ControlState* c = FindControl(Find(SerialOf(dialog)), controlId);
  return c != nullptr && c->enabled;
}

int ComboAddString(DialogHandle dialog, int controlId, const char* text) {
  intptr_t result = -1;
  if (!Message(dialog, controlId, kCbAddString, 0, reinterpret_cast<intptr_t>(text), &result))
    return -1;
  return static_cast<int>(result);
}

// True only if an entry is now selected. Index -1 does clear the selection, but returns false.
bool ComboSetSelection(DialogHandle dialog, int controlId, int index) {
  intptr_t result = -1;
  return Message(dialog, controlId, kCbSetCurSel, static_cast<uintptr_t>(index), 0, &result) &&
         result >= 0;
}

// -1 stands both for no selection and for a missing control.
int ComboSelection(DialogHandle dialog, int controlId) {
  intptr_t result = -1;
  if (!Message(dialog, controlId, kCbGetCurSel, 0, 0, &result)) return -1;
  return static_cast<int>(result);
}

size_t ComboEntryText(DialogHandle dialog, int controlId, int index, char* buffer, size_t room) {
  if (buffer == nullptr || room == 0) return 0;
  buffer[0] = '\0';
  // Reads the entry directly, as there is no message for it in Apply; the copy is made under the
  // lock because the entries may change at any time.
  std::lock_guard<std::mutex> guard(StateLock());
  ControlState* c = FindControl(Find(SerialOf(dialog)), controlId);
  if (c == nullptr || index < 0 || static_cast<size_t>(index) >= c->entries.size()) return 0;
  return CopyBounded(c->entries[index], buffer, room);
}

// ---------------------------------------------------------------------------
// Message boxes.

int ShowMessageBox(DialogHandle owner, const char* text, const char* caption, uint32_t type) {
  uint64_t ownerSerial = SerialOf(owner);
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(ownerSerial);
    if (state != nullptr) {
      // A box follows its owner's back end, even if another one has been chosen since that window
      // was created.
      backend = state->backend;
    } else {
      // An unknown or null owner becomes 0, so neither the record nor the view is given a stale
      // serial.
      ownerSerial = 0;
      backend = !HeadlessChosen() && ViewDisplayOpen() ? Backend::Window : Backend::Headless;
    }
  }
  return ShowBox(ownerSerial, text, caption, type, backend);
}

// An empty handler brings back the default answer, kIdOk.
void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> guard(BoxLock());
  BoxHandler() = std::move(handler);
}

std::vector<MessageBoxRecord> TakeMessageBoxes() {
  std::lock_guard<std::mutex> guard(BoxLock());
  std::vector<MessageBoxRecord> out;
  // The swap hands over the records and leaves the log empty in one step, so no box is returned
  // twice or lost between two calls.
  out.swap(BoxLog());
  return out;
}

// ---------------------------------------------------------------------------
// Back ends and shutdown.

void ChooseDialogBackend(DialogBackend backend) {
  // Affects windows created later and boxes without a known owner; open windows keep their back
  // end.
  if (backend == DialogBackend::Headless) {
    ChosenBackend = 1;
  } else {
    ChosenBackend = -1;  // read the environment again
  }
}

void ClaimUiThread() {
  ViewClaimUiThread();
}

void CloseAllDialogs() {
  std::vector<std::unique_ptr<DialogState>> gone;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    // Every state is moved out before the map is cleared, so the view can be torn down without the
    // lock. The serial is then read from the state, as the map no longer has it.
    for (auto& [serial, state] : Windows()) gone.push_back(std::move(state));
    Windows().clear();
  }
  bool anyWindow = false;
  for (auto& state : gone) {
    if (state->backend == Backend::Window) {
      ViewTeardown(state->serial);
      anyWindow = true;
    }
  }
  if (anyWindow || ViewDisplayOpen()) ViewCloseAll();
}

// ---------------------------------------------------------------------------
// Reading and driving.

std::vector<DialogHandle> OpenDialogs() {
  std::lock_guard<std::mutex> guard(StateLock());
  std::vector<DialogHandle> out;
  for (auto& [serial, state] : Windows()) out.push_back(HandleOf(serial));
  return out;
}

// Copies everything, so the snapshot stays valid after the window is gone. Unlike TakeView it
// leaves the changed flags alone, and reading a window this way hides nothing from the view.
bool SnapshotDialog(DialogHandle dialog, DialogSnapshot* out) {
  std::lock_guard<std::mutex> guard(StateLock());
  DialogState* state = Find(SerialOf(dialog));
  if (state == nullptr || out == nullptr) return false;
  const DialogTemplate* t = state->tmpl;
  out->templateName = t->name;
  out->title = state->title;
  out->owner = state->owner;
  out->visible = state->visible;
  out->rect = DialogUnitsToPixels(t->x, t->y, t->cx, t->cy, state->baseX, state->baseY);
  out->controls.clear();
  for (auto& c : state->controls) {
    const ControlTemplate* ct = c.tmpl;
    out->controls.push_back(
        {ct->id, ct->cls, ct->style,
         DialogUnitsToPixels(ct->x, ct->y, ct->cx, ct->cy, state->baseX, state->baseY), c.text,
         c.checked, c.enabled, c.entries, c.selection, c.progress});
  }
  return true;
}

namespace {

// A click on control index: the automatic button's own change, then the
// command to the procedure, outside the lock.
bool Click(uint64_t serial, size_t index) {
  // Shared by ClickItem and the view's UserClicked, so a driven click and a real one have the same
  // effect. False if the window or index is unknown, or if the control is disabled, no button or a
  // group box.
  DialogProc proc;
  int id;
  Backend backend;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    if (state == nullptr || index >= state->controls.size()) return false;
    ControlState& c = state->controls[index];
    if (!c.enabled || c.tmpl->cls != ControlClass::Button ||
        (c.tmpl->style & kBsTypeMask) == kBsGroupBox)
      return false;
    if (IsCheckBox(c)) {
      c.checked = !c.checked;
      c.changed = true;
    } else if (IsRadio(c)) {
      // A click on a radio button that is already checked leaves it checked, and the procedure
      // still gets its command.
      c.checked = true;
      c.changed = true;
      ClearRadioGroup(state, index);
    }
    // Taken out under the lock, because the procedure may destroy the window and with it the
    // state.
    proc = state->proc;
    id = c.tmpl->id;
    backend = state->backend;
  }
  Changed(serial, backend);
  if (proc != nullptr) {
    // The id goes into the low 16 bits and the notification above them. The cast keeps a negative
    // id out of the upper half: -1 becomes 0xFFFF.
    uintptr_t wParam = static_cast<uint16_t>(id) | (static_cast<uintptr_t>(kBnClicked) << 16);
    proc(HandleOf(serial), kWmCommand, wParam, 0);
  }
  return true;
}

// The index can be used after the lock is released, because a window's controls do not move; the
// window itself may be gone by then, so callers look it up again.
bool IndexOf(uint64_t serial, int controlId, size_t* index) {
  std::lock_guard<std::mutex> guard(StateLock());
  DialogState* state = Find(serial);
  if (state == nullptr) return false;
  for (size_t i = 0; i < state->controls.size(); ++i) {
    if (state->controls[i].tmpl->id == controlId) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ClickItem(DialogHandle dialog, int controlId) {
  size_t index;
  if (!IndexOf(SerialOf(dialog), controlId, &index)) return false;
  return Click(SerialOf(dialog), index);
}

bool SelectItemEntry(DialogHandle dialog, int controlId, int index) {
  size_t i;
  if (!IndexOf(SerialOf(dialog), controlId, &i)) return false;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(SerialOf(dialog));
    // Checked here because ComboSetSelection would change a disabled control as well. The
    // procedure gets no command for a selection.
    if (state == nullptr || !state->controls[i].enabled) return false;
  }
  return ComboSetSelection(dialog, controlId, index);
}

// Only asks the procedure, which decides whether to destroy the window. Without a procedure
// nothing happens, yet the result is true.
bool ClickCloseBox(DialogHandle dialog) {
  DialogProc proc;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(SerialOf(dialog));
    if (state == nullptr) return false;
    proc = state->proc;
  }
  if (proc != nullptr) proc(dialog, kWmClose, 0, 0);
  return true;
}

// ---------------------------------------------------------------------------
// For the view.

namespace dialog_detail {

// Hands the view a copy to work from without the lock. With everything set it holds all controls,
// otherwise those changed since the last call; title and visibility are always included.
bool TakeView(uint64_t serial, bool everything, DialogView* out) {
  std::lock_guard<std::mutex> guard(StateLock());
  DialogState* state = Find(serial);
  if (state == nullptr) return false;
  out->serial = serial;
  out->dialogTemplate = state->tmpl;
  out->owner = state->owner;
  out->title = state->title;
  out->visible = state->visible;
  out->controls.clear();
  for (size_t i = 0; i < state->controls.size(); ++i) {
    ControlState& c = state->controls[i];
    if (!everything && !c.changed) continue;
    // Cleared as the control is copied, under the same lock, so a change made afterwards sets it
    // again and is in the next view.
    c.changed = false;
    const ControlTemplate* t = c.tmpl;
    // The index i goes along because a partial list has gaps, and the view passes it back in
    // UserClicked, UserTyped and UserSelected.
    out->controls.push_back({i, t->id, t->cls, t->style, t->x, t->y, t->cx, t->cy, c.text,
                             c.checked, c.enabled, c.entries, c.selection, c.progress});
  }
  return true;
}

// From here on SnapshotDialog computes its rectangles with these units. A window that is already
// gone is ignored.
void RecordBaseUnits(uint64_t serial, int baseX, int baseY) {
  std::lock_guard<std::mutex> guard(StateLock());
  if (DialogState* state = Find(serial)) {
    state->baseX = baseX;
    state->baseY = baseY;
  }
}

void UserClicked(uint64_t serial, size_t index) {
  Click(serial, index);
}

void UserTyped(uint64_t serial, size_t index, const char* text) {
  // Stores the text without calling the procedure, which can read it later with GetItemText.
  std::lock_guard<std::mutex> guard(StateLock());
  DialogState* state = Find(serial);
  if (state == nullptr || index >= state->controls.size()) return;
  // The widget already shows it; nothing to send back.
  state->controls[index].text = text != nullptr ? text : "";
}

void UserSelected(uint64_t serial, size_t index, int selection) {
  std::lock_guard<std::mutex> guard(StateLock());
  DialogState* state = Find(serial);
  if (state == nullptr || index >= state->controls.size()) return;
  ControlState& c = state->controls[index];
  // An index out of range leaves the old selection, unlike kCbSetCurSel, which clears it. The
  // changed flag stays as it is, since the choice came from the view.
  if (selection >= 0 && static_cast<size_t>(selection) < c.entries.size()) c.selection = selection;
}

void UserClosed(uint64_t serial, bool escape) {
  DialogProc proc;
  {
    std::lock_guard<std::mutex> guard(StateLock());
    DialogState* state = Find(serial);
    if (state == nullptr) return;
    proc = state->proc;
  }
  if (proc == nullptr) return;  // a window without a procedure takes no input
  // Escape arrives as a command with kIdCancel and the close box as kWmClose, so a procedure has
  // to handle both to close either way.
  if (escape) {
    proc(HandleOf(serial), kWmCommand, static_cast<uintptr_t>(kIdCancel), 0);
  } else {
    proc(HandleOf(serial), kWmClose, 0, 0);
  }
}

}  // namespace dialog_detail

}  // namespace platform
