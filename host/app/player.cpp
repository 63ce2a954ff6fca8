#include "host/app/player.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/app/channel_list.h"
#include "host/app/pack_reader.h"

namespace dvbcore {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A source that gives this much without one pack is not a program stream.
constexpr uint64_t kMaxBytesWithoutPack = 1 << 20;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An open source: a file, or the standard output of a command.
struct Player::Source {
  std::string name;
  int fd = -1;
  pid_t pid = -1;
  bool isFile = false;

  bool Open(const std::string& source, const std::string& folder, std::string& error) {
    name = source;
    if (source.rfind(kExecPrefix, 0) == 0) {
      const std::string command = source.substr(std::strlen(kExecPrefix));
      int pipeFds[2];
      if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe (") + std::strerror(errno) + ")";
        return false;
      }
      const pid_t child = fork();
      if (child < 0) {
        error = std::string("cannot start the command (") + std::strerror(errno) + ")";
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
      }
      if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        close_range(3, ~0u, 0);  // no socket or pipe of the host stays open in the command
        if (chdir(folder.c_str()) != 0) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(pipeFds[1]);
      setpgid(child, child);
      fd = pipeFds[0];
      pid = child;
      return true;
    }
    // Non-blocking, so that a named pipe without a writer cannot hold the
    // data thread; reads of anything but a plain file go through poll.
    fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      error = std::string("cannot open (") + std::strerror(errno) + ")";
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "is a folder, not a program stream file";
      Close();
      return false;
    }
    isFile = S_ISREG(st.st_mode);
    if (isFile && st.st_size == 0) {
      error = "empty file";
      Close();
      return false;
    }
    return true;
  }

  // Back to the start for the next pass. A file that has been removed (or
  // replaced) meanwhile is opened again by its name, so a removed source
  // ends the play instead of looping on forever.
  bool Rewind(const std::string& folder, std::string& error) {
    struct stat st {};
    if (isFile && fstat(fd, &st) == 0 && st.st_nlink > 0 && lseek(fd, 0, SEEK_SET) == 0)
      return true;
    const std::string again = name;
    Close();
    return Open(again, folder, error);
  }

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (pid > 0) {
      kill(-pid, SIGTERM);
      // Give the command a second to end, then end it for good.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
          pid = -1;
          return;
        }
        usleep(10000);
      }
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  ~Source() { Close(); }
};

Player::Player(PlayerOptions options) : options_(std::move(options)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Player::~Player() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Player::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Main(); });
}

void Player::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  acked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Player::Switch(const Channel& channel) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || !thread_.joinable()) return;
  pending_ = channel.source;
  const uint64_t mine = ++generation_;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  acked_.wait(lock, [&] { return stop_ || ackedGeneration_ >= mine; });
  acked_.wait_for(lock, std::chrono::seconds(2),
                  [&] { return stop_ || generation_ != mine || startedGeneration_ >= mine; });
}

void Player::MarkStarted(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (startedGeneration_ < generation) startedGeneration_ = generation;
  acked_.notify_all();
}

void Player::Report(const std::string& line) {
  if (options_.error) options_.error(line);
}

bool Player::Interrupted(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_ || generation_ != generation;
}

bool Player::WaitUntil(int64_t untilUs, uint64_t generation) {
  for (;;) {
    if (Interrupted(generation)) return false;
    const int64_t left = untilUs - NowUs();
    if (left <= 0) return true;
    pollfd p{wakeFd_, POLLIN, 0};
    timespec timeout{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    if (ppoll(&p, 1, &timeout, nullptr) > 0) {
      uint64_t value;
      (void)!read(wakeFd_, &value, sizeof value);
    }
  }
}

void Player::Main() {
  // The data thread: every pack reaches the plug-ins from here.
  (void)pthread_setname_np(pthread_self(), "dvb-data");
  uint64_t generation = 0;
  std::string source;
  bool playing = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) break;
      if (generation_ != generation) {
        generation = generation_;
        source = pending_;
        playing = true;
        ackedGeneration_ = generation;
        acked_.notify_all();
      }
    }
    if (!playing) {
      pollfd p{wakeFd_, POLLIN, 0};
      if (poll(&p, 1, -1) > 0) {
        uint64_t value;
        (void)!read(wakeFd_, &value, sizeof value);
      }
      continue;
    }
    SetSignal(false);
    const Outcome outcome = Play(source, generation);
    if (outcome == Outcome::Stopped) break;
    if (outcome == Outcome::Over) {
      SetSignal(false);
      playing = false;
    }
  }
  SetSignal(false);
  std::lock_guard<std::mutex> lock(mutex_);
  ackedGeneration_ = generation_;
  acked_.notify_all();
}

Player::Outcome Player::Play(const std::string& sourceName, uint64_t generation) {
  auto interruptedOutcome = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_ ? Outcome::Stopped : Outcome::Switched;
  };
  auto failed = [&](const std::string& why) {
    Report(sourceName + ": " + why);
    MarkStarted(generation);
    if (options_.once && options_.ended) options_.ended(false, 0, 0);
    return Outcome::Over;
  };

  Source source;
  std::string error;
  if (!source.Open(sourceName, options_.execFolder, error)) return failed(error);

  std::vector<uint8_t> chunk(kReadChunk);
  std::vector<uint8_t> pack;
  PackSplitter splitter;
  PassClocks clocks;
  uint64_t offset = 0;  // added to every clock of this pass
  bool anchored = false;
  int64_t anchorUs = 0;
  uint64_t anchorScr = 0;

  for (int pass = 0;; ++pass) {
    const int64_t passStartUs = NowUs();
    splitter.Reset();
    uint64_t packs = 0, bytes = 0;
    bool atEnd = false;
    while (!atEnd) {
      // Read, waking up for a switch while a command is silent.
      if (!source.isFile) {
        pollfd p[2] = {{source.fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return failed("cannot wait for data");
        if (p[1].revents & POLLIN) {
          uint64_t value;
          (void)!read(wakeFd_, &value, sizeof value);
        }
        if (Interrupted(generation)) return interruptedOutcome();
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      const ssize_t n = read(source.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed(std::string("read error (") + std::strerror(errno) + ")");
      }
      if (n == 0) {
        atEnd = true;
      } else {
        bytes += static_cast<uint64_t>(n);
        splitter.Feed(chunk.data(), static_cast<size_t>(n));
      }
      while (splitter.Next(pack, atEnd)) {
        if (Interrupted(generation)) return interruptedOutcome();
        const PackTimes times = ReadPackTimes(pack.data(), pack.size());
        if (pass == 0)
          clocks.Add(times.hasScr, times.scr, times.hasTimestamps, times.minTimestamp,
                     times.maxTimestamp);
        ShiftPackTimes(pack.data(), pack.size(), offset);
        if (options_.pace == Pace::Realtime && times.hasScr) {
          const uint64_t scr = (times.scr + offset) & (kClockWrap - 1);
          const int64_t now = NowUs();
          int64_t target = 0;
          if (anchored) {
            const uint64_t ahead = ClockDiff(scr, anchorScr);
            target = anchorUs + static_cast<int64_t>(ahead * 100 / 9);
          }
          // A clock that jumps back or far ahead, or a data thread that
          // fell behind, starts a fresh time line.
          if (!anchored || ClockDiff(scr, anchorScr) >= kClockWrap / 2 || target > now + 2000000 ||
              target < now - 500000) {
            anchored = true;
            anchorUs = now;
            anchorScr = scr;
            target = now;
          }
          if (!WaitUntil(target, generation)) return interruptedOutcome();
        }
        DeliverPack(pack.data(), pack.size());
        SetSignal(true);
        if (packs++ == 0 && pass == 0) MarkStarted(generation);
      }
      if (packs == 0 && bytes > kMaxBytesWithoutPack)
        return failed("not an MPEG program stream (no pack header)");
    }
    if (packs == 0)
      return failed(bytes == 0 ? "empty: no data" : "not an MPEG program stream (no pack header)");
    if (options_.once) {
      if (options_.ended) options_.ended(true, packs, NowUs() - passStartUs);
      return Outcome::Over;
    }
    offset = (offset + clocks.LoopLength()) & (kClockWrap - 1);
    if (!source.Rewind(options_.execFolder, error)) return failed(error);
  }
}

}  // namespace dvbcore
