// The Win32 view of the dialog layer: real modeless dialogs, built from
// in-memory DLGTEMPLATEs made from the same template tables, with the real
// controls. The state in dialog.cpp stays the truth: a change made on the
// window's thread is applied at once, one made elsewhere is posted to the
// window, so no caller waits on the window's thread. Message boxes run on a
// thread of their own for the same reason.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog_internal.h"

namespace platform::dialog_detail {
namespace {

constexpr UINT kSyncMessage = WM_APP + 1;
constexpr UINT kTeardownMessage = WM_APP + 2;

struct WindowRecord {
  HWND hwnd = nullptr;
  std::vector<HWND> controls;  // in template order
};

std::mutex Lock;
std::map<uint64_t, WindowRecord> Records;  // guarded by Lock
// The host's UI thread, as ClaimUiThread names it; 0 until then. A window
// built on another thread (a switch's note) never takes its place.
std::atomic<DWORD> UiThread{0};
// Message boxes still open, by their threads.
struct Box {
  HANDLE thread;
  DWORD id;
};
std::vector<Box> Boxes;  // guarded by Lock

struct BoxRequest {
  HWND owner;
  std::string text, caption;
  UINT type;
};

DWORD WINAPI ShowBoxThread(void* arg) {
  std::unique_ptr<BoxRequest> box(static_cast<BoxRequest*>(arg));
  MessageBoxA(box->owner, box->text.c_str(), box->caption.c_str(), box->type);
  return 0;
}
// Set while the view writes a control, so that its own change notification
// is not taken for the user's.
thread_local bool Applying = false;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

// A window is changed and destroyed only on the thread that built it.
bool OnItsThread(HWND hwnd) {
  return GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId();
}

HWND WindowOf(uint64_t serial, std::vector<HWND>* controls = nullptr) {
  std::lock_guard<std::mutex> guard(Lock);
  auto it = Records.find(serial);
  if (it == Records.end()) return nullptr;
  if (controls) *controls = it->second.controls;
  return it->second.hwnd;
}

// The template as Windows reads it from memory.
class TemplateWriter {
 public:
  void Word(WORD w) { words_.push_back(w); }
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  void Text(const char* text) {
    for (const char* c = text ? text : ""; *c; ++c)
      Word(static_cast<WORD>(static_cast<unsigned char>(*c)));
    Word(0);
  }
  void AlignDword() {
    if (words_.size() % 2 != 0) Word(0);
  }
  const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  std::vector<WORD> words_;
};

WORD ClassAtom(ControlClass cls) {
  switch (cls) {
    case ControlClass::Button:
      return 0x0080;
    case ControlClass::Edit:
      return 0x0081;
    case ControlClass::Static:
      return 0x0082;
    case ControlClass::ComboBox:
      return 0x0085;
    case ControlClass::Progress:
      return 0;
  }
  return 0;
}

void WriteTemplate(const DialogTemplate& t, TemplateWriter& w) {
  // Shown once the first view is applied.
  w.Dword(t.style & ~WS_VISIBLE);
  w.Dword(0);  // extended style
  w.Word(static_cast<WORD>(t.controlCount));
  w.Word(static_cast<WORD>(t.x));
  w.Word(static_cast<WORD>(t.y));
  w.Word(static_cast<WORD>(t.cx));
  w.Word(static_cast<WORD>(t.cy));
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.Text(t.title);
  if (t.style & DS_SETFONT) {
    w.Word(static_cast<WORD>(t.pointSize));
    w.Text(t.faceName);
  }
  for (size_t i = 0; i < t.controlCount; ++i) {
    const ControlTemplate& c = t.controls[i];
    w.AlignDword();
    w.Dword(c.style);
    w.Dword(0);
    w.Word(static_cast<WORD>(c.x));
    w.Word(static_cast<WORD>(c.y));
    w.Word(static_cast<WORD>(c.cx));
    w.Word(static_cast<WORD>(c.cy));
    w.Word(static_cast<WORD>(c.id));
    if (c.cls == ControlClass::Progress) {
      w.Text(PROGRESS_CLASSA);
    } else {
      w.Word(0xFFFF);
      w.Word(ClassAtom(c.cls));
    }
    if (c.cls == ControlClass::ComboBox || c.cls == ControlClass::Progress)
      w.Word(0);  // no text shown
    else
      w.Text(c.text);
    w.Word(0);  // no creation data
  }
}

std::string TextOf(HWND hwnd) {
  char text[1024];
  const int n = GetWindowTextA(hwnd, text, sizeof text);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// On the window's thread: shows what the state holds.
void SyncNow(uint64_t serial, bool everything) {
  std::vector<HWND> controls;
  HWND hwnd = WindowOf(serial, &controls);
  if (hwnd == nullptr) return;
  DialogView view;
  if (!TakeView(serial, everything, &view)) return;
  Applying = true;
  if (TextOf(hwnd) != view.title) SetWindowTextA(hwnd, view.title.c_str());
  for (const ControlView& c : view.controls) {
    if (c.index >= controls.size()) continue;
    HWND item = controls[c.index];
    switch (c.cls) {
      case ControlClass::Button:
        if (TextOf(item) != c.text) SetWindowTextA(item, c.text.c_str());
        SendMessageA(item, BM_SETCHECK, c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
      case ControlClass::Edit:
      case ControlClass::Static:
        if (TextOf(item) != c.text) SetWindowTextA(item, c.text.c_str());
        break;
      case ControlClass::ComboBox:
        SendMessageA(item, CB_RESETCONTENT, 0, 0);
        for (const std::string& e : c.entries)
          SendMessageA(item, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.c_str()));
        SendMessageA(item, CB_SETCURSEL, static_cast<WPARAM>(c.selection), 0);
        break;
      case ControlClass::Progress:
        SendMessageA(item, PBM_SETPOS, static_cast<WPARAM>(c.progress), 0);
        break;
    }
    if ((IsWindowEnabled(item) != FALSE) != c.enabled) EnableWindow(item, c.enabled);
  }
  Applying = false;
  if ((IsWindowVisible(hwnd) != FALSE) != view.visible)
    ShowWindow(hwnd, view.visible ? SW_SHOW : SW_HIDE);
}

uint64_t SerialOfWindow(HWND hwnd) {
  return static_cast<uint64_t>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

size_t IndexOf(uint64_t serial, HWND item) {
  std::vector<HWND> controls;
  WindowOf(serial, &controls);
  auto it = std::find(controls.begin(), controls.end(), item);
  return static_cast<size_t>(it - controls.begin());
}

void Command(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  const uint64_t serial = SerialOfWindow(hwnd);
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  HWND item = reinterpret_cast<HWND>(lParam);
  if (item == nullptr) {
    // Keys the dialog manager turns into commands: Escape and Enter.
    if (id == IDCANCEL) {
      UserClosed(serial, true);
      return;
    }
    item = GetDlgItem(hwnd, id);
    if (item == nullptr) return;
  }
  const size_t index = IndexOf(serial, item);
  char className[32] = {};
  GetClassNameA(item, className, sizeof className);
  if (lstrcmpiA(className, "Button") == 0) {
    if (code == BN_CLICKED) UserClicked(serial, index);
  } else if (lstrcmpiA(className, "Edit") == 0) {
    if (code == EN_CHANGE && !Applying) UserTyped(serial, index, TextOf(item).c_str());
  } else if (lstrcmpiA(className, "ComboBox") == 0) {
    if (code == CBN_SELCHANGE)
      UserSelected(serial, index, static_cast<int>(SendMessageA(item, CB_GETCURSEL, 0, 0)));
  }
}

INT_PTR CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const uint64_t serial = static_cast<uint64_t>(lParam);
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(lParam));
      WindowRecord record;
      record.hwnd = hwnd;
      for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        record.controls.push_back(c);
      {
        std::lock_guard<std::mutex> guard(Lock);
        Records[serial] = record;
      }
      RECT units{0, 0, 4, 8};
      MapDialogRect(hwnd, &units);
      RecordBaseUnits(serial, units.right, units.bottom);
      return TRUE;
    }
    case WM_COMMAND:
      Command(hwnd, wParam, lParam);
      return TRUE;
    case WM_CLOSE:
      UserClosed(SerialOfWindow(hwnd), false);
      return TRUE;
    case kSyncMessage:
      SyncNow(SerialOfWindow(hwnd), false);
      return TRUE;
    case kTeardownMessage:
      DestroyWindow(hwnd);
      return TRUE;
    case WM_DESTROY: {
      std::lock_guard<std::mutex> guard(Lock);
      Records.erase(SerialOfWindow(hwnd));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

BOOL CALLBACK AnswerBox(HWND box, LPARAM) {
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  return TRUE;
}

// Answers every open box and waits (at most about two seconds) for their
// threads, which run this module's code.
void CloseBoxes() {
  std::vector<Box> boxes;
  {
    std::lock_guard<std::mutex> guard(Lock);
    boxes.swap(Boxes);
  }
  const ULONGLONG deadline = GetTickCount64() + 2000;
  for (Box& b : boxes) {
    // A box that is not up yet is answered at the next look.
    do {
      EnumThreadWindows(b.id, AnswerBox, 0);
    } while (WaitForSingleObject(b.thread, 10) == WAIT_TIMEOUT && GetTickCount64() < deadline);
    CloseHandle(b.thread);
  }
}

}  // namespace

bool ViewDisplayOpen() {
  return true;
}

bool ViewOnUiThread() {
  const DWORD ui = UiThread.load();
  return ui != 0 && ui == GetCurrentThreadId();
}

void ViewClaimUiThread() {
  UiThread.store(GetCurrentThreadId());
}

void ViewBuild(uint64_t serial) {
  DialogView view;
  if (!TakeView(serial, true, &view)) return;
  // Built on the calling thread, which then owns the window.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  TemplateWriter writer;
  WriteTemplate(*view.dialogTemplate, writer);
  HWND owner = reinterpret_cast<HWND>(view.owner);
  if (owner != nullptr && !IsWindow(owner)) owner = nullptr;
  HWND hwnd = CreateDialogIndirectParamA(ThisModule(), writer.Data(), owner, Procedure,
                                         static_cast<LPARAM>(serial));
  if (hwnd != nullptr) SyncNow(serial, true);
}

void ViewSync(uint64_t serial) {
  HWND hwnd = WindowOf(serial);
  if (hwnd == nullptr) return;
  if (OnItsThread(hwnd))
    SyncNow(serial, false);
  else
    PostMessageA(hwnd, kSyncMessage, 0, 0);
}

void ViewTeardown(uint64_t serial) {
  HWND hwnd = WindowOf(serial);
  if (hwnd == nullptr) return;
  if (OnItsThread(hwnd))
    DestroyWindow(hwnd);
  else
    PostMessageA(hwnd, kTeardownMessage, 0, 0);
}

int ViewMessageBox(uint64_t ownerSerial, const char* text, const char* caption, uint32_t type) {
  std::string t = text != nullptr ? text : "";
  std::string c = caption != nullptr ? caption : "";
  HWND owner = WindowOf(ownerSerial);
  // The box takes the user's answer on its own thread; the caller may hold
  // locks that others need, so it does not wait.
  auto* request = new BoxRequest{owner, t, c, type};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ShowBoxThread, request, 0, &id);
  if (thread == nullptr) {
    delete request;
    return IDOK;
  }
  std::lock_guard<std::mutex> guard(Lock);
  Boxes.push_back({thread, id});
  return IDOK;
}

void ViewCloseAll() {
  CloseBoxes();
  // The calling thread's windows are gone: destroyed at once. The teardowns
  // posted to the host's UI thread are waited for; a note window of another
  // thread is destroyed by that thread when its switch ends.
  const DWORD self = GetCurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Lock);
      const DWORD ui = UiThread.load();
      const bool posted =
          ui != 0 && ui != self && std::any_of(Records.begin(), Records.end(), [ui](const auto& r) {
            return GetWindowThreadProcessId(r.second.hwnd, nullptr) == ui;
          });
      if (!posted) return;
    }
    if (std::chrono::steady_clock::now() > deadline) return;
    Sleep(10);
  }
}

}  // namespace platform::dialog_detail
