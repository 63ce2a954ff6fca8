// The FLTK view of the dialog windows. Widgets live on the UI thread (the
// process's main thread, which runs Fl::run). The UI thread applies changes
// at once; other threads carry them over with Fl::awake and never wait.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/dialog_internal.h"

namespace platform::dialog_detail {

namespace {

// ---------------------------------------------------------------------------
// Calls carried to the UI thread, counted so that CloseAllDialogs can wait
// until none is left before the module goes away.

enum class TaskKind { Build, Sync, Teardown, Box, CloseBoxes };

// One unit of work for the UI thread. It names its window by serial, not by pointer, so a task
// that arrives after the window is gone finds nothing to act on. For Box the serial is the
// owner's, and only Box uses text, caption and type; CloseBoxes carries serial 0.
struct Task {
  TaskKind kind;
  uint64_t serial;
  std::string text;
  std::string caption;
  uint32_t type;
};

std::mutex PendingLock;
std::condition_variable PendingDone;
// Guarded by PendingLock. Counts tasks from just before they are handed to Fl::awake until their
// work has run, so zero means that nothing is queued and nothing is half done.
int Pending = 0;

std::mutex SyncLock;
// Guarded by SyncLock. Holds a serial from the moment a sync is asked for until RunTask picks it
// up, so a burst of changes to one window takes one slot in FLTK's ring.
std::set<uint64_t> SyncQueued;  // windows with a sync on its way

void RunTask(void* data);

// Called once for each ++Pending: by RunTask after the work, or by Post when the task could not be
// queued. It wakes the waiters at every step, and they check for zero themselves.
void FinishOne() {
  std::lock_guard<std::mutex> guard(PendingLock);
  --Pending;
  PendingDone.notify_all();
}

void Post(std::unique_ptr<Task> task) {
  {
    // Count first, queue second. The UI thread may run the task before Fl::awake even returns, and
    // counting afterwards would let a closing thread see zero while work is under way.
    std::lock_guard<std::mutex> guard(PendingLock);
    ++Pending;
  }
  // From here the pointer belongs to RunTask, which deletes the task. After a successful awake it
  // may already be gone, so raw is touched again only on the failure path.
  Task* raw = task.release();
  if (Fl::awake(RunTask, raw) != 0) {  // the ring is full: drop it
    if (raw->kind == TaskKind::Sync) {
      std::lock_guard<std::mutex> guard(SyncLock);
      // Without this the serial would stay marked as queued with no task behind it, and ViewSync
      // would turn away each later change to this window made off the UI thread.
      SyncQueued.erase(raw->serial);  // the next change asks again
    }
    delete raw;
    FinishOne();
  }
}

// Our widget callbacks are running (deleting their window must wait).
int CallbackDepth = 0;
// Marks the time during which FLTK code is on the stack above one of our callbacks. It is a depth,
// not a flag, because callbacks can nest; only the UI thread touches it, so it needs no lock.
struct InCallback {
  InCallback() { ++CallbackDepth; }
  ~InCallback() { --CallbackDepth; }
};

// ---------------------------------------------------------------------------
// Widgets.

std::string Label(const std::string& text) {
  // '@' starts a symbol in FLTK labels; "@@" is a plain '@'.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '@') out += '@';
  }
  return out;
}

// Points to pixels at 96 dpi, rounded to nearest: adding 36, half of 72, does the rounding. For 8
// points, (768 + 36) / 72 gives 11. A size of zero or less also gets 11.
int FontPixels(int pointSize) {
  return pointSize > 0 ? (pointSize * 96 + 36) / 72 : 11;
}

// A Windows group box: an etched frame with its text over the top line.
class GroupFrame : public Fl_Widget {
 public:
  GroupFrame(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void draw() override {
    fl_font(labelfont(), labelsize());
    int lineHeight = fl_height();
    // The frame starts half a text line down, so that the caption sits centred on its top edge:
    // with a line height of 14 the edge is 7 pixels below y().
    draw_box(FL_ENGRAVED_FRAME, x(), y() + lineHeight / 2, w(), h() - lineHeight / 2, color());
    if (label() != nullptr && *label() != '\0') {
      int textWidth = static_cast<int>(fl_width(label()));
      fl_color(color());
      // Paints out the stretch of frame behind the caption, 2 pixels wider than the text on each
      // side. It must come after the frame and before the text.
      fl_rectf(x() + 6, y(), textWidth + 4, lineHeight);
      fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
      // This form of fl_draw takes the text literally, with no '@' symbols, which is why
      // ApplyControl hands a group box its text without doubling them.
      fl_draw(label(), x() + 8, y() + lineHeight - fl_descent());
    }
  }
};

// The callback data of one widget: it tells the dialog layer which window and which control the
// user touched.
struct Binding {
  uint64_t serial;
  size_t index;
};

class DialogWindow : public Fl_Double_Window {
 public:
  DialogWindow(int w, int h, uint64_t serial) : Fl_Double_Window(w, h), serial(serial) {}
  uint64_t serial;
  int fontPixels = 11;
  std::vector<Fl_Widget*> widgets;  // by control index
  // Widgets keep raw pointers to these as callback data. Each is allocated on its own, so its
  // address holds while the vector grows, and it lives as long as the window.
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::vector<std::string>> comboTexts;  // by control index
  // Fl_Choice uses this array in place and does not copy it, and the items point into the strings
  // of comboTexts. Both must therefore stay put and unchanged until the next menu() call.
  std::vector<std::vector<Fl_Menu_Item>> comboItems;
};

// Windows by serial, from the end of BuildNow until TeardownNow. The window's own widgets belong
// to it and go with it.
std::map<uint64_t, DialogWindow*> Built;  // UI thread only
std::set<Fl_Window*> Boxes;               // UI thread only

void ButtonCallback(Fl_Widget*, void* data) {
  InCallback scope;
  auto* b = static_cast<Binding*>(data);
  UserClicked(b->serial, b->index);
}

void InputCallback(Fl_Widget* w, void* data) {
  InCallback scope;
  auto* b = static_cast<Binding*>(data);
  UserTyped(b->serial, b->index, static_cast<Fl_Input*>(w)->value());
}

void ChoiceCallback(Fl_Widget* w, void* data) {
  InCallback scope;
  auto* b = static_cast<Binding*>(data);
  UserSelected(b->serial, b->index, static_cast<Fl_Choice*>(w)->value());
}

void WindowCallback(Fl_Widget* w, void*) {
  InCallback scope;
  // FLTK calls a window's callback both for the close button and for an Escape key that no widget
  // took. Only the latter arrives as a shortcut event, and the dialog layer is told which it was.
  // The window is not hidden here.
  bool escape = Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
  UserClosed(static_cast<DialogWindow*>(w)->serial, escape);
}

// Compares the handle with the windows FLTK currently shows and never dereferences it, so a stale
// or foreign value just yields nullptr.
Fl_Window* FindFltkWindow(uintptr_t handle) {
  if (handle == 0) return nullptr;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (reinterpret_cast<uintptr_t>(w) == handle) return w;
  }
  return nullptr;
}

Fl_Window* FindOwnerWindow(uint64_t ownerSerial) {
  auto it = Built.find(ownerSerial);
  return it != Built.end() ? it->second : nullptr;
}

// In FLTK, an alignment with neither LEFT nor RIGHT is centred, so the centre case adds nothing.
// The two low style bits choose: 1 centre, 2 right, 0 and 3 left.
Fl_Align StaticAlign(uint32_t style) {
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP;
  switch (style & 0x3) {
    case kSsCenter:
      return align;
    case kSsRight:
      return align | FL_ALIGN_RIGHT;
    default:
      return align | FL_ALIGN_LEFT;
  }
}

// Brings one widget into line with the state in memory. It sets everything each time, so it serves
// both the first fill after a build and later syncs, and running it twice does no harm.
void ApplyControl(DialogWindow* win, const ControlView& c) {
  if (c.index >= win->widgets.size() || win->widgets[c.index] == nullptr) return;
  Fl_Widget* w = win->widgets[c.index];
  switch (c.cls) {
    case ControlClass::Edit: {
      auto* input = static_cast<Fl_Input*>(w);
      // Setting the value moves the cursor to the end and drops the selection, even for equal
      // text. Skipping it keeps a sync from disturbing a user who is typing.
      if (c.text != input->value()) input->value(c.text.c_str());
      break;
    }
    case ControlClass::Button: {
      uint32_t type = c.style & kBsTypeMask;
      // The group box draws its text itself, as it stands.
      w->copy_label(type == kBsGroupBox ? c.text.c_str() : Label(c.text).c_str());
      if (type == kBsAutoCheckBox || type == kBsAutoRadioButton)
        static_cast<Fl_Button*>(w)->value(c.checked ? 1 : 0);
      break;
    }
    case ControlClass::Static:
      w->copy_label(Label(c.text).c_str());
      break;
    case ControlClass::ComboBox: {
      auto* choice = static_cast<Fl_Choice*>(w);
      // The menu is rebuilt only when the entries differ. The strings are stored first, because
      // the items point at the stored copies and not at the view, which is gone after the sync.
      if (win->comboTexts[c.index] != c.entries) {
        win->comboTexts[c.index] = c.entries;
        auto& items = win->comboItems[c.index];
        // One item more than there are entries: FLTK finds the end of a menu by an item whose text
        // is null. Three entries make four items.
        items.assign(c.entries.size() + 1, Fl_Menu_Item{});
        for (size_t i = 0; i < c.entries.size(); ++i) {
          std::memset(&items[i], 0, sizeof(Fl_Menu_Item));
          items[i].text = win->comboTexts[c.index][i].c_str();
          items[i].labelsize_ = static_cast<Fl_Fontsize>(win->fontPixels);
        }
        std::memset(&items.back(), 0, sizeof(Fl_Menu_Item));
        choice->menu(items.data());
      }
      // Must follow menu(), which resets the choice's current item. A selection outside the
      // entries, such as -1, shows an empty box.
      if (c.selection >= 0 && static_cast<size_t>(c.selection) < c.entries.size()) {
        choice->value(c.selection);
      } else {
        choice->value(static_cast<const Fl_Menu_Item*>(nullptr));
      }
      break;
    }
    case ControlClass::Progress:
      static_cast<Fl_Progress*>(w)->value(static_cast<float>(c.progress));
      break;
  }
  if (c.enabled) {
    w->activate();
  } else {
    w->deactivate();
  }
  w->redraw();
}

Fl_Widget* MakeWidget(DialogWindow* win, const ControlView& c, const PixelRect& r, Binding* b) {
  Fl_Widget* w = nullptr;
  switch (c.cls) {
    case ControlClass::Button:
      switch (c.style & kBsTypeMask) {
        case kBsGroupBox:
          w = new GroupFrame(r.x, r.y, r.w, r.h);
          break;
        case kBsAutoCheckBox:
          w = new Fl_Check_Button(r.x, r.y, r.w, r.h);
          break;
        case kBsAutoRadioButton:
          w = new Fl_Round_Button(r.x, r.y, r.w, r.h);
          w->type(FL_TOGGLE_BUTTON);  // the group is ours, not FLTK's
          break;
        case kBsDefPushButton:
          w = new Fl_Return_Button(r.x, r.y, r.w, r.h);
          break;
        default:
          w = new Fl_Button(r.x, r.y, r.w, r.h);
          break;
      }
      // A group box only draws, so it gets no callback; its binding exists but stays unused.
      if ((c.style & kBsTypeMask) != kBsGroupBox) w->callback(ButtonCallback, b);
      break;
    case ControlClass::Edit: {
      auto* input = new Fl_Input(r.x, r.y, r.w, r.h);
      input->textsize(win->fontPixels);
      // Reports each edit as it happens, so the text in memory follows the typing instead of
      // waiting for the field to lose focus.
      input->when(FL_WHEN_CHANGED);
      input->callback(InputCallback, b);
      w = input;
      break;
    }
    case ControlClass::Static: {
      auto* box = new Fl_Box(r.x, r.y, r.w, r.h);
      box->box(FL_FLAT_BOX);  // a new text paints over the old one
      box->align(StaticAlign(c.style));
      w = box;
      break;
    }
    case ControlClass::ComboBox: {
      // The template's height includes the dropped list; the closed box is
      // one line high.
      int closed = std::min(r.h, DialogUnitsToPixels(0, 0, 0, 12, 4, 13).h + 2);
      auto* choice = new Fl_Choice(r.x, r.y, r.w, closed);
      choice->textsize(win->fontPixels);
      choice->callback(ChoiceCallback, b);
      w = choice;
      break;
    }
    case ControlClass::Progress: {
      auto* bar = new Fl_Progress(r.x, r.y, r.w, r.h);
      bar->minimum(0);
      bar->maximum(100);
      bar->color(FL_WHITE);
      bar->selection_color(fl_rgb_color(0, 0, 160));
      w = bar;
      break;
    }
  }
  w->labelsize(win->fontPixels);
  return w;
}

// Creates the window and its widgets from the state as it is now, so changes made between the
// request and this moment are included. A second build of the same serial does nothing.
void BuildNow(uint64_t serial) {
  if (Built.count(serial) != 0) return;
  DialogView view;
  if (!TakeView(serial, true, &view)) return;
  const DialogTemplate* t = view.dialogTemplate;
  int fontPixels = FontPixels(t->pointSize);
  fl_font(FL_HELVETICA, fontPixels);
  // Windows' base units: the average width of the 52 letters, and the height.
  double letters = fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Average letter width rounded to nearest: letters / 52 plus one half, written as Windows does.
  // A total of 312 pixels gives (12 + 1) / 2 = 6.5, cut to 6; 338 gives (13 + 1) / 2 = 7. The
  // floor of 1 keeps the units from being zero.
  int baseX = std::max(1, static_cast<int>((letters / 26 + 1) / 2));
  int baseY = std::max(1, fl_height());
  RecordBaseUnits(serial, baseX, baseY);

  PixelRect wr = DialogUnitsToPixels(t->x, t->y, t->cx, t->cy, baseX, baseY);
  auto* win = new DialogWindow(wr.w, wr.h, serial);
  win->fontPixels = fontPixels;
  win->copy_label(view.title.c_str());
  win->widgets.assign(view.controls.size(), nullptr);
  win->comboTexts.resize(view.controls.size());
  win->comboItems.resize(view.controls.size());
  // Widgets made between begin() and end() become children of this window, which then owns and
  // deletes them. Without end(), widgets created later elsewhere would land in it too.
  win->begin();
  for (const ControlView& c : view.controls) {
    auto binding = std::make_unique<Binding>(Binding{serial, c.index});
    PixelRect r = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy, baseX, baseY);
    win->widgets[c.index] = MakeWidget(win, c, r, binding.get());
    win->bindings.push_back(std::move(binding));
  }
  win->end();
  win->callback(WindowCallback);
  // The template's position is relative to the owner.
  Fl_Window* owner = FindFltkWindow(view.owner);
  // The owner can be a window of the host or one of our own dialogs, so a value that matches no
  // FLTK window is tried as a dialog serial.
  if (owner == nullptr) owner = FindOwnerWindow(static_cast<uint64_t>(view.owner));
  if (owner != nullptr) {
    win->position(owner->x() + wr.x, owner->y() + wr.y);
    // Has to be set before show(), since FLTK passes it to the window system when the window is
    // created there.
    win->set_non_modal();  // stays above its owner
  } else {
    win->position(wr.x, wr.y);
  }
  for (const ControlView& c : view.controls) ApplyControl(win, c);
  Built[serial] = win;
  if (view.visible) win->show();
}

void SyncNow(uint64_t serial) {
  auto it = Built.find(serial);
  if (it == Built.end()) return;  // not built yet: the build takes everything
  DialogView view;
  if (!TakeView(serial, false, &view)) return;
  for (const ControlView& c : view.controls) ApplyControl(it->second, c);
  // A sync can bring a window up but does not take it down; that is left to the teardown.
  if (view.visible && !it->second->shown()) it->second->show();
}

void DeleteWindow(Fl_Window* win) {
  win->hide();
  if (CallbackDepth > 0) {
    // Deleting now would free the widget whose callback is on the stack. FLTK keeps it on a list
    // and deletes it later from the event loop, or from Fl::do_widget_deletion in ViewCloseAll.
    Fl::delete_widget(win);  // its callback is still running
  } else {
    delete win;
  }
}

void TeardownNow(uint64_t serial) {
  auto it = Built.find(serial);
  if (it == Built.end()) return;
  DialogWindow* win = it->second;
  // Forgotten before it is deleted, so no lookup by serial can return a window that is on its way
  // out.
  Built.erase(it);
  DeleteWindow(win);
}

// ---------------------------------------------------------------------------
// Message boxes. A box takes the application's input until it is answered,
// but nobody waits for it: the thread that shows it may hold locks that the
// rest of the relayer needs, and a nested event loop would run the host's
// callbacks inside the relayer's.

void CloseBox(Fl_Window* box) {
  Boxes.erase(box);
  DeleteWindow(box);
}

void BoxOkCallback(Fl_Widget* w, void*) {
  InCallback scope;
  // Serves both the OK button and the box's own close button. The button has a parent window; the
  // box is top level, so its window() is null and w is the box itself.
  CloseBox(w->window() != nullptr ? w->window() : static_cast<Fl_Window*>(w));
}

void ShowBoxNow(uint64_t ownerSerial, const std::string& text, const std::string& caption,
                uint32_t type) {
  const int fontPixels = 11;
  fl_font(FL_HELVETICA, fontPixels);
  int textWidth = 360, textHeight = 0;
  // textWidth goes in as the wrapping width and comes back as the width used. The last argument
  // turns symbols off, so the raw text is measured here, while the label below needs its '@'
  // doubled.
  fl_measure(text.c_str(), textWidth, textHeight, 0);
  textWidth = std::clamp(textWidth, 120, 360);
  textHeight = std::max(textHeight, 32);
  const int icon = 32, margin = 12, button = 24;
  // Room for the icon is kept even when there is none. A text of 200 by 14 pixels is raised to the
  // icon's height of 32 and gives a box of 268 by 92.
  int w = margin + icon + margin + textWidth + margin;
  int h = margin + textHeight + margin + button + margin;
  auto* box = new Fl_Double_Window(w, h);
  box->copy_label(caption.c_str());
  box->begin();
  if ((type & 0xF0) == kMbIconError) {
    auto* mark = new Fl_Box(margin, margin, icon, icon, "X");
    mark->box(FL_OVAL_BOX);
    mark->color(FL_RED);
    mark->labelcolor(FL_WHITE);
    mark->labelfont(FL_HELVETICA_BOLD);
    mark->labelsize(18);
  }
  auto* message = new Fl_Box(margin + icon + margin, margin, textWidth, textHeight);
  message->box(FL_NO_BOX);
  message->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
  message->labelsize(fontPixels);
  message->copy_label(Label(text).c_str());
  auto* ok = new Fl_Return_Button((w - 75) / 2, h - margin - button, 75, button, "OK");
  ok->labelsize(fontPixels);
  ok->callback(BoxOkCallback);
  box->end();
  box->callback(BoxOkCallback);
  if (Fl_Window* owner = FindOwnerWindow(ownerSerial)) {
    box->position(owner->x() + (owner->w() - w) / 2, owner->y() + (owner->h() - h) / 2);
  }
  Boxes.insert(box);
  box->set_modal();
  box->show();
}

void CloseBoxesNow() {
  // Walks a copy, because CloseBox erases from Boxes and would invalidate the iterator of a loop
  // over the set itself.
  for (Fl_Window* box : std::vector<Fl_Window*>(Boxes.begin(), Boxes.end())) CloseBox(box);
}

void RunTask(void* data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  switch (task->kind) {
    case TaskKind::Build:
      BuildNow(task->serial);
      break;
    case TaskKind::Sync: {
      {
        std::lock_guard<std::mutex> guard(SyncLock);
        // Cleared before the state is read. A change that comes after this line queues a new sync;
        // clearing it after SyncNow could swallow a change made just behind the read.
        SyncQueued.erase(task->serial);
      }
      SyncNow(task->serial);
      break;
    }
    case TaskKind::Teardown:
      TeardownNow(task->serial);
      break;
    case TaskKind::Box:
      ShowBoxNow(task->serial, task->text, task->caption, task->type);
      break;
    case TaskKind::CloseBoxes:
      CloseBoxesNow();
      break;
  }
  FinishOne();
}

}  // namespace

bool ViewDisplayOpen() {
  return fl_display != nullptr;
}

bool ViewOnUiThread() {
  // On Linux the main thread's id equals the process id, so this is true on that thread alone.
  return syscall(SYS_gettid) == getpid();
}

// FLTK's UI thread is the process's main thread, where the host runs
// Fl::run(); no other thread can take its place.
void ViewClaimUiThread() {}

void ViewBuild(uint64_t serial) {
  if (ViewOnUiThread()) {
    BuildNow(serial);
  } else {
    Post(std::make_unique<Task>(Task{TaskKind::Build, serial, {}, {}, 0}));
  }
}

void ViewSync(uint64_t serial) {
  if (ViewOnUiThread()) {
    SyncNow(serial);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(SyncLock);
    // The lock is released before Post, which takes SyncLock itself when the ring is full. The
    // sync reads the state when it runs, so the one already queued also carries this change.
    if (!SyncQueued.insert(serial).second) return;  // one is on its way
  }
  Post(std::make_unique<Task>(Task{TaskKind::Sync, serial, {}, {}, 0}));
}

void ViewTeardown(uint64_t serial) {
  if (ViewOnUiThread()) {
    TeardownNow(serial);
  } else {
    Post(std::make_unique<Task>(Task{TaskKind::Teardown, serial, {}, {}, 0}));
  }
}

int ViewMessageBox(uint64_t ownerSerial, const char* text, const char* caption, uint32_t type) {
  // Copied because the task may run long after the caller's buffers are gone; a null pointer
  // becomes an empty text.
  std::string t = text != nullptr ? text : "";
  std::string c = caption != nullptr ? caption : "";
  if (ViewOnUiThread()) {
    ShowBoxNow(ownerSerial, t, c, type);
  } else {
    Post(std::make_unique<Task>(Task{TaskKind::Box, ownerSerial, t, c, type}));
  }
  return kIdOk;
}

void ViewCloseAll() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (ViewOnUiThread()) {
    CloseBoxesNow();
    // Run what other threads have carried over (only when something is on
    // its way, since the loop also serves the host), then the deletions.
    for (;;) {
      {
        // Held only for the check. The tasks that Fl::wait runs take PendingLock in FinishOne, so
        // keeping it across the wait would deadlock this thread. The UI thread must run those
        // tasks itself; blocking on PendingDone would leave nobody to do it.
        std::lock_guard<std::mutex> guard(PendingLock);
        if (Pending == 0 || std::chrono::steady_clock::now() > deadline) break;
      }
      Fl::wait(0.01);
    }
    // Inside a callback the widgets on the list may still be on the stack, so their deletion is
    // left to the event loop.
    if (CallbackDepth == 0) Fl::do_widget_deletion();
    return;
  }
  Post(std::make_unique<Task>(Task{TaskKind::CloseBoxes, 0, {}, {}, 0}));
  std::unique_lock<std::mutex> lock(PendingLock);
  // Waits for whatever is pending, not just the task posted above. If that task was dropped, Post
  // has already counted it out, so it cannot hold up the wait; a hung UI thread ends it at the
  // deadline.
  PendingDone.wait_until(lock, deadline, [] { return Pending == 0; });
}

}  // namespace platform::dialog_detail
