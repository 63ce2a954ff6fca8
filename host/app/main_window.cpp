/*
 * Builds the FLTK window and runs the loop that serves it. The widget callbacks are static
 * functions that get the MainWindow back from a void pointer and pass the user's action on to its
 * hooks. A timer polls GetStats() twice a second and rewrites the status line. RunWindowLoop adds
 * the event source and standard input to the same FLTK loop, so their handlers and the widget
 * callbacks run one after another on the thread that calls it.
 */
#include "host/app/main_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace dvbcore {

namespace {
constexpr int kWidth = 420;
constexpr int kListHeight = 360;
constexpr int kRow = 28;

// A label text without FLTK's '@' symbols.
std::string Plain(const std::string& text) {
  std::string out;
  for (char c : text) {
    // FLTK draws "@@" in a label as one '@', so "A@B" is stored as "A@@B" and shows as typed.
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}
}  // namespace

class MainWindow {
 public:
  MainWindow(const std::vector<Channel>& channels, const std::vector<std::string>& pluginNames,
             MainWindowHooks hooks)
      : hooks_(std::move(hooks)), channels_(channels) {
    const int buttons = static_cast<int>(pluginNames.size());
    // Must match the walk of y below. With two plug-ins it is 490: the status line sits at 380,
    // the buttons at 418 and 452, and the last one ends at 480, ten pixels above the edge.
    const int height = 10 + kListHeight + 10 + kRow + 10 + buttons * (kRow + 6) + 4;
    // Widgets created from here until end() become children of this window, which then owns them.
    window_ = new Fl_Window(kWidth, height, "dvbcore");
    list_ = new Fl_Hold_Browser(10, 10, kWidth - 20, kListHeight);
    for (const Channel& c : channels_) {
      const std::string line = std::to_string(c.id) + "\t" + c.name;
      list_->add(line.c_str());
    }
    // FLTK keeps the pointer to this array instead of copying it, hence static. The 0 ends the
    // list.
    static int columns[] = {50, 0};
    list_->column_widths(columns);
    list_->column_char('\t');
    list_->format_char(0);  // names are shown as they are, '@' included
    list_->callback(OnList, this);
    // Calls back even when the selection has not changed; otherwise the second click of a
    // double-click on a selected row would be lost.
    list_->when(FL_WHEN_RELEASE_ALWAYS);
    int y = 10 + kListHeight + 10;
    status_ = new Fl_Box(10, y, kWidth - 20, kRow, "");
    status_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    y += kRow + 10;
    for (size_t i = 0; i < pluginNames.size(); ++i) {
      // The button keeps only the character pointer. Each string has its own allocation, so its
      // text stays in place when the vector grows.
      labels_.push_back(std::make_unique<std::string>("Settings: " + Plain(pluginNames[i])));
      auto* b = new Fl_Button(10, y, kWidth - 20, kRow, labels_.back()->c_str());
      b->callback(
          [](Fl_Widget* w, void* index) {
            // The button's own user data is taken by the plug-in index, so the object comes from
            // the window's user data, set below.
            auto* self = static_cast<MainWindow*>(w->window()->user_data());
            self->hooks_.settings(reinterpret_cast<size_t>(index));
          },
          reinterpret_cast<void*>(i));
      y += kRow + 6;
    }
    window_->end();
    window_->user_data(this);
    window_->callback(OnClose, this);
    // The timer holds a bare pointer, so this object has to live for as long as the loop runs.
    Fl::add_timeout(0.5, OnTimer, this);
  }

  Fl_Window* Window() { return window_; }

 private:
  static void OnList(Fl_Widget*, void* data) {
    auto* self = static_cast<MainWindow*>(data);
    const int line = self->list_->value();
    if (Fl::event_clicks() > 0 && line >= 1 && static_cast<size_t>(line) <= self->channels_.size())
      self->hooks_.tune(self->channels_[static_cast<size_t>(line) - 1].id);
  }

  static void OnClose(Fl_Widget*, void* data) {
    // Escape is no reason to end the host; the close box is.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    // The host's shutdown closes this window with the others.
    static_cast<MainWindow*>(data)->hooks_.close();
  }

  static void OnTimer(void* data) {
    auto* self = static_cast<MainWindow*>(data);
    const Stats s = GetStats();
    self->statusText_ = "Channel " + std::to_string(s.channelId) + " " + Plain(s.channelName) +
                        (s.signal ? "    signal" : "    no signal");
    // label() keeps the pointer, so the text lives in a member, and it is set again on each tick
    // because the assignment may have moved it.
    self->status_->label(self->statusText_.c_str());
    self->status_->redraw();
    Fl::repeat_timeout(0.5, OnTimer, data);
  }

  MainWindowHooks hooks_;
  std::vector<Channel> channels_;
  Fl_Window* window_ = nullptr;
  Fl_Hold_Browser* list_ = nullptr;
  Fl_Box* status_ = nullptr;
  std::string statusText_;
  std::vector<std::unique_ptr<std::string>> labels_;
};

bool OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  // fl_open_display() would end the program without a display; ask X first.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  return true;
}

MainWindow* CreateMainWindow(const std::vector<Channel>& channels,
                             const std::vector<std::string>& pluginNames, MainWindowHooks hooks) {
  return new MainWindow(channels, pluginNames, std::move(hooks));
}

uintptr_t MainWindowHandle(MainWindow* window) {
  return reinterpret_cast<uintptr_t>(window->Window());
}

void ShowMainWindow(MainWindow* window) {
  window->Window()->show();
}

// hide() takes a window off FLTK's list of shown ones, so first_window() yields the next and
// finally null.
void CloseAllWindows() {
  while (Fl_Window* w = Fl::first_window()) w->hide();
}

void LockUi() {
  Fl::lock();
}

// The handlers stay registered after the return and WaitForUi can still run them, so `hooks` has
// to outlive those calls too. The one-second wait bounds how long a done() that comes without any
// event goes unnoticed.
void RunWindowLoop(const ConsoleHooks& hooks) {
  struct Watch {
    const ConsoleHooks* hooks;
  };
  static Watch watch;
  watch.hooks = &hooks;
  Fl::add_fd(
      EventSource(), FL_READ,
      [](int, void* w) {
        const ConsoleHooks& h = *static_cast<Watch*>(w)->hooks;
        // done() is asked before each event, so one that ends the run drops the rest of the batch.
        for (char e : TakeEvents())
          if (!h.done()) h.event(e);
      },
      &watch);
  Fl::add_fd(
      0, FL_READ,
      [](int fd, void* w) {
        char data[4096];
        const ssize_t n = read(fd, data, sizeof data);
        // At end of input the descriptor stays readable, and the loop would spin on it. The hook
        // still gets the n of 0 or less, with nothing in `data`.
        if (n <= 0) Fl::remove_fd(fd);
        static_cast<Watch*>(w)->hooks->input(data, n);
      },
      &watch);
  while (!hooks.done() && Fl::first_window()) Fl::wait(1.0);
}

void WaitForUi(double seconds) {
  Fl::wait(seconds);
}

}  // namespace dvbcore
