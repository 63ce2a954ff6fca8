// dvbcore: the DVB host program. Loads the plug-ins, plays the channels of
// channels.ini, delivers packs and messages, and takes commands on standard
// input (tune ID, settings, status, quit) or through its main window.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app/channel_list.h"
#include "host/app/console.h"
#include "host/app/import.h"
#include "host/app/main_window.h"
#include "host/app/player.h"
#include "host/app/plugins.h"
#include "host/core/dvbcore.h"

namespace dvbcore {
namespace {

constexpr size_t kMaxCommandLine = 4096;

// The defaults here hold for each option not given; ParseOptions overwrites only what the command
// line names.
struct Options {
  bool headless = false;
  std::string channels;  // default: channels.ini beside the program
  uint32_t channel = 0;  // 0: the first of the list
  Pace pace = Pace::Realtime;
  bool once = false;
  uint32_t coreVersion = kDefaultCoreVersion;
  bool listPlugins = false;
  uint32_t liveDelayMs = 1000;
  std::string import;  // --import FILE|URL: write a channel list instead of running
  bool force = false;
};

const char kUsage[] =
    "usage: dvbcore [--headless] [--channels FILE] [--channel ID] [--pace realtime|fast] "
    "[--once] [--core-version HEX] [--list-plugins] [--live-delay MS]\n"
    "       dvbcore --import FILE|URL [--channels OUT [--force]]";

// Shared by Say and Note, so lines from the status thread, the player's callbacks and the commands
// never mix, even where stdout and stderr end in the same terminal.
std::mutex OutLock;

// For answers that a controlling program reads. Each line is flushed, since stdout into a pipe
// would otherwise hold it back in its buffer.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(OutLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(OutLock);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void Warn(const std::string& line) {
  Note("dvbcore: " + line);
}

// Accepts only a text that is a number to its last character and fits 32 bits: "4294967295"
// passes, "4294967296" and "12x" do not. On failure the value is left untouched.
bool ParseNumber(const char* text, int base, uint32_t& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, base);
  // The test for a minus sign is needed because strtoull takes one and wraps the result around,
  // which can land back inside the 32-bit range.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. On a missing value it sets the error and returns null.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        error = a + " needs " + what;
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--list-plugins") {
      o.listPlugins = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--import") {
      const char* v = value("a playlist file or URL, or a dvbv5 channel file");
      if (!v) return false;
      o.import = v;
    } else if (a == "--channels") {
      const char* v = value("a file");
      if (!v) return false;
      o.channels = v;
    } else if (a == "--channel") {
      const char* v = value("a channel id");
      if (!v) return false;
      // 0 is refused because in Options it stands for "the first of the list".
      if (!ParseNumber(v, 10, o.channel) || o.channel == 0) {
        error = std::string("--channel ") + v + ": not a channel id";
        return false;
      }
    } else if (a == "--pace") {
      const char* v = value("realtime or fast");
      if (!v) return false;
      if (std::strcmp(v, "realtime") == 0) {
        o.pace = Pace::Realtime;
      } else if (std::strcmp(v, "fast") == 0) {
        o.pace = Pace::Fast;
      } else {
        error = std::string("--pace ") + v + ": realtime or fast";
        return false;
      }
    } else if (a == "--live-delay") {
      const char* v = value("milliseconds");
      if (!v) return false;
      if (!ParseNumber(v, 10, o.liveDelayMs) || o.liveDelayMs > 60000) {
        error = std::string("--live-delay ") + v + ": milliseconds from 0 to 60000";
        return false;
      }
    } else if (a == "--core-version") {
      const char* v = value("a hexadecimal version");
      if (!v) return false;
      if (!ParseNumber(v, 16, o.coreVersion)) {
        error = std::string("--core-version ") + v + ": not a hexadecimal number";
        return false;
      }
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  // Checked after the loop, so --force may stand before or after --import.
  if (o.force && o.import.empty()) {
    error = "--force goes with --import";
    return false;
  }
  return true;
}

// Packs and bytes per second over the last second, for the status lines.
std::atomic<uint64_t> PacksPerSecond{0};
// Both rates are written by the status thread and read by StatusLine, which also runs for the
// status command; hence atomics.
std::atomic<uint64_t> KbitPerSecond{0};

// A text field of the status line: in quotes, so without any.
std::string Quoted(std::string text) {
  // Turns inner double quotes into single ones, so that a reader can take the field to end at the
  // next double quote: no "x" becomes "no 'x'".
  std::replace(text.begin(), text.end(), '"', '\'');
  return "\"" + text + "\"";
}

std::string StatusLine() {
  const Stats s = GetStats();
  return "status: channel=" + std::to_string(s.channelId) + " name=\"" + s.channelName +
         "\" packs=" + std::to_string(s.packs) + " pps=" + std::to_string(PacksPerSecond.load()) +
         " kbps=" + std::to_string(KbitPerSecond.load()) + " filters=" + std::to_string(s.filters) +
         " data_filters=" + std::to_string(s.dataFilters) +
         " msg_filters=" + std::to_string(s.messageFilters) + " signal=" + (s.signal ? "1" : "0") +
         " level=" + std::to_string(s.level) + " changes=" + std::to_string(s.changes) +
         " table_reads=" + std::to_string(s.tableReads) + " problem=" + Quoted(s.problem) +
         " unsupported=" + Quoted(s.unsupported);
}

// Once a second works out the rates from the growth of the running totals and prints the status
// line to stderr. Start is called once; Stop ends the wait early and joins.
class StatusThread {
 public:
  void Start() {
    thread_ = std::thread([this] {
      (void)pthread_setname_np(pthread_self(), "dvb-status");
      uint64_t lastPacks = GetStats().packs, lastBytes = GetStats().bytes;
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait gives false when the second has passed with no stop, which runs the body, and
      // true as soon as stop_ is set, which ends the loop. A spurious wake-up does neither.
      while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        const Stats s = GetStats();
        PacksPerSecond = s.packs - lastPacks;
        // Bytes to kilobits, taking the interval as one second: 1250000 bytes more than last time
        // give 10000.
        KbitPerSecond = (s.bytes - lastBytes) * 8 / 1000;
        lastPacks = s.packs;
        lastBytes = s.bytes;
        Note(StatusLine());
      }
    });
  }
  void Stop() {
    {
      // Set under the mutex, so the change cannot fall between the thread's test of stop_ and its
      // going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Owns the player, the plug-ins and the status thread for one run. Run builds everything up and
// then stays in an event loop; the loop calls OnInput and OnEvent, and both, like the window's
// close hook, end in Shutdown, which takes everything down once. The exit code is 0 unless a
// source ended without having played.
class Host {
 public:
  explicit Host(const Options& options) : options_(options) {}

  int Run() {
    const std::string folder = ProgramFolder();
    // Listing needs neither a channel file nor a display, so it comes before both.
    if (options_.listPlugins) return ListPlugins(folder);

    const std::string channelsPath =
        options_.channels.empty() ? folder + "/channels.ini" : options_.channels;
    std::vector<Channel> channels;
    std::string error;
    if (!LoadChannelFile(channelsPath, channels, error)) {
      Warn(error);
      return 2;
    }
    // front() needs a list with at least one channel. The id is checked against the list either
    // way, so that a wrong --channel ends here, before the player or any plug-in has started.
    const uint32_t first = options_.channel ? options_.channel : channels.front().id;
    bool known = false;
    for (const Channel& c : channels) known = known || c.id == first;
    if (!known) {
      Warn(channelsPath + ": no channel with id " + std::to_string(first));
      return 2;
    }
    const size_t slash = channelsPath.find_last_of("/\\");

    // Comes before the player starts, whose end callback posts an event.
    if (!OpenEvents()) {
      Warn("cannot make a pipe");
      return 1;
    }
    CatchStopSignals();

    SetCoreVersion(options_.coreVersion);
    SetChannels(channels);
    // Both sinks are in place before the player and the tuner start, so no early event or tune
    // goes unreported.
    SetEventSink([](const std::string& line) { Note("event: " + line); });
    SetTunedSink([](uint32_t id) { Say("tuned: " + std::to_string(id)); });

    PlayerOptions po;
    po.pace = options_.pace;
    po.once = options_.once;
    po.liveDelayMs = options_.liveDelayMs;
    // The folder of the channel file, not of the program: "/etc/dvb/channels.ini" gives
    // "/etc/dvb", and a bare "channels.ini" gives ".".
    po.execFolder = slash == std::string::npos ? "." : channelsPath.substr(0, slash);
    po.error = [](const std::string& line) { Warn(line); };
    // Only records the result and posts an event; the shutdown itself belongs on the UI thread.
    // played_ is stored before the event goes out, because OnEvent turns it into the exit code.
    po.ended = [this](bool played, uint64_t packs, int64_t micros) {
      if (played)
        Note("event: end of source after " + std::to_string(packs) + " packs in " +
             std::to_string(micros) + " us");
      played_ = played;
      PostEvent('O');
    };
    player_ = std::make_unique<Player>(po);
    // Set once player_ exists, since the callback uses it without a test.
    SetSourceSwitch([this](const Channel& c) { player_->Switch(c); });
    player_->Start();
    StartTuner();

    // Without a display the host falls back to the headless loop instead of giving up; from here
    // on windowed_, not the option, decides.
    windowed_ = !options_.headless && OpenDisplay();
    plugins_ = LoadPlugins(folder + "/Plugins", [](const std::string& line) { Warn(line); });
    uintptr_t window = 0;
    if (windowed_) {
      LockUi();  // the plug-ins' windows are driven from other threads
      std::vector<std::string> names;
      for (const Plugin& p : plugins_) names.push_back(p.name);
      MainWindowHooks hooks;
      hooks.tune = [](uint32_t id) { RequestTune(id); };
      hooks.settings = [this](size_t i) {
        // The index follows the order of the names given to the window, which is that of plugins_.
        // The call is the same one the settings command makes for each plug-in.
        if (i < plugins_.size()) plugins_[i].call(0, 0);
      };
      hooks.close = [this] { Shutdown(); };
      mainWindow_ = CreateMainWindow(channels, names, hooks);
      window = MainWindowHandle(mainWindow_);
      ShowMainWindow(mainWindow_);
    }
    // Plug-ins first, then the first channel with change begin and end.
    for (Plugin& p : plugins_) {
      // Without a window the plug-ins get 0 as the handle. The mark set afterwards is what makes
      // Shutdown close this plug-in.
      p.init(0, window, 0);
      p.initialised = true;
      Note("event: initialised plug-in " + p.file);
    }
    RequestTune(first);
    status_.Start();

    ConsoleHooks hooks;
    hooks.done = [this] { return done_; };
    hooks.event = [this](char e) { OnEvent(e); };
    hooks.input = [this](const char* data, long n) { OnInput(data, n); };
    if (windowed_) {
      RunWindowLoop(hooks);
      // Does nothing if the loop ended because of a shutdown; otherwise the plug-ins are closed
      // here.
      Shutdown();
    } else {
      RunHeadlessLoop(hooks);
    }
    return exitCode_;
  }

 private:
  // Loads the plug-ins to read their details but never initialises them, so they are unloaded
  // without a close.
  int ListPlugins(const std::string& folder) {
    std::vector<Plugin> plugins =
        LoadPlugins(folder + "/Plugins", [](const std::string& line) { Warn(line); });
    for (const Plugin& p : plugins)
      Say("plugin: " + p.file + " " + std::to_string(p.info[0]) + " " + std::to_string(p.info[1]) +
          " " + std::to_string(p.info[2]) + " \"" + p.name + "\"");
    UnloadPlugins(plugins);
    return 0;
  }

  void OnEvent(char event) {
    // Keeps an event that arrives after or during the shutdown from changing the exit code.
    if (done_) return;
    // 'O' is the event posted by the player's end callback. Any other event shuts down too but
    // leaves the exit code as it is.
    if (event == 'O') exitCode_ = played_ ? 0 : 1;
    Shutdown();
  }

  void OnInput(const char* data, long n) {
    // End of input does not quit: the host runs on until told otherwise.
    if (n <= 0) return;
    // Input comes in arbitrary pieces, so an unfinished line waits here: "tu" followed by "ne
    // 5\nst" runs "tune 5" and keeps "st".
    input_.append(data, static_cast<size_t>(n));
    size_t newline;
    // done_ is tested for each line, so commands that follow a quit in the same piece are dropped.
    while (!done_ && (newline = input_.find('\n')) != std::string::npos) {
      std::string line = input_.substr(0, newline);
      input_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Command(line);
    }
    // Measured after the whole lines have been taken out, so it bounds the unfinished rest and
    // keeps input without a newline from growing the buffer forever.
    if (input_.size() > kMaxCommandLine) {
      Say("error: command line too long");
      input_.clear();
    }
  }

  // Splits a line into a verb and the rest, ignoring blanks around both: "  tune  12 " gives
  // "tune" and "12". A blank line is ignored without an answer.
  void Command(const std::string& line) {
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) return;
    const size_t e = line.find_last_not_of(" \t");
    const std::string text = line.substr(b, e - b + 1);
    const size_t space = text.find_first_of(" \t");
    const std::string verb = text.substr(0, space);
    const std::string arg =
        space == std::string::npos ? "" : text.substr(text.find_first_not_of(" \t", space));
    if (verb == "tune") {
      uint32_t id = 0;
      // An argument that is no number never reaches RequestTune. Success is not answered here; the
      // "tuned:" line comes from the sink set in Run.
      if (!ParseNumber(arg.c_str(), 10, id) || !RequestTune(id)) Say("error: no channel " + arg);
    } else if (verb == "settings" && arg.empty()) {
      for (Plugin& p : plugins_) p.call(0, 0);
      Say("settings: called " + std::to_string(plugins_.size()) + " plug-in(s)");
    } else if (verb == "status" && arg.empty()) {
      Say(StatusLine());
    } else if (verb == "quit" && arg.empty()) {
      Shutdown();
    } else {
      Say("error: unknown command \"" + text + "\" (tune ID, settings, status, quit)");
    }
  }

  // On the UI thread: the close request, then each plug-in's close.
  void Shutdown() {
    if (done_) return;
    // Set before anything else, because the wait below keeps serving the window, whose close hook
    // can call Shutdown again.
    done_ = true;
    // A tune that runs now ends before the plug-ins hear of the close; the
    // window keeps being served meanwhile.
    HaltTuner();
    while (TunerBusy()) {
      if (windowed_)
        WaitForUi(0.02);
      else
        ServeBriefly();
    }
    // Sent while the plug-ins are still initialised, so that their filters can act on the request
    // before close is called.
    const size_t told = DeliverMessage(kCloseRequest);
    Note("event: message 0x80000001 to " + std::to_string(told) + " filter(s)");
    for (Plugin& p : plugins_) {
      // Passes over a plug-in whose init never ran, as when the shutdown comes before Run has
      // reached it.
      if (!p.initialised) continue;
      p.close(0);
      p.initialised = false;
      Note("event: closed plug-in " + p.file);
    }
    if (windowed_) CloseAllWindows();
    StopTuner();
    player_->Stop();
    status_.Stop();
    // Last, after the tuner, the player and the status thread have been stopped: unloading takes
    // the plug-ins' code away, so nothing may call into it any more.
    UnloadPlugins(plugins_);
  }

  Options options_;
  std::unique_ptr<Player> player_;
  std::vector<Plugin> plugins_;
  StatusThread status_;
  MainWindow* mainWindow_ = nullptr;
  bool windowed_ = false;
  bool done_ = false;
  std::string input_;
  // Atomic because the player's callback writes it and the UI thread reads it.
  std::atomic<bool> played_{true};
  int exitCode_ = 0;
};

}  // namespace
}  // namespace dvbcore

int main(int argc, char** argv) {
  dvbcore::Options options;
  std::string error;
  if (!dvbcore::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "dvbcore: %s\n%s\n", error.c_str(), dvbcore::kUsage);
    return 2;
  }
  // An import runs instead of the host and gives --channels another meaning: the file to write, or
  // standard output when it is missing.
  if (!options.import.empty())
    return dvbcore::RunImport(options.import, options.channels, options.force);
  dvbcore::Host host(options);
  return host.Run();
}
