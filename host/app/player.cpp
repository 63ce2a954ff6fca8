#include "host/app/player.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/app/channel_list.h"
#include "host/app/pack_reader.h"
#include "host/app/source.h"

namespace dvbcore {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A source that gives this much without one pack is not a program stream.
constexpr uint64_t kMaxBytesWithoutPack = 1 << 20;

// The steady clock keeps pacing unaffected by changes to the system time.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Player::Player(PlayerOptions options) : options_(std::move(options)) {}

Player::~Player() {
  Stop();
}

void Player::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Main(); });
}

void Player::Stop() {
  {
    // Setting the flag under the mutex keeps a Switch from missing it between its test and its
    // sleep. The lock is released before join(), because the data thread takes it on its way out.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.Signal();
  acked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Player::Switch(const Channel& channel) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || !thread_.joinable()) return;
  pending_ = channel;
  const uint64_t mine = ++generation_;
  wake_.Signal();
  acked_.wait(lock, [&] { return stop_ || ackedGeneration_ >= mine; });
  acked_.wait_for(lock, std::chrono::seconds(IsLiveSource(channel.source) ? 5 : 2),
                  [&] { return stop_ || generation_ != mine || startedGeneration_ >= mine; });
  returnedGeneration_ = std::max(returnedGeneration_, mine);
}

bool Player::SwitchReturned(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return returnedGeneration_ >= generation;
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
    // May wake early for a signal, so the loop checks both the generation and the clock again.
    wake_.Wait(left);
  }
}

void Player::Main() {
  // The data thread: every pack reaches the plug-ins from here.
  (void)pthread_setname_np(pthread_self(), "dvb-data");
  uint64_t generation = 0;
  Channel channel;
  bool playing = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) break;
      if (generation_ != generation) {
        generation = generation_;
        channel = pending_;
        playing = true;
        ackedGeneration_ = generation;
        acked_.notify_all();
      }
    }
    if (!playing) {
      wake_.Wait(-1);
      continue;
    }
    SetSignal(false);
    SetSignalLevel(-1);
    SetSourceProblem("");
    SetSourceUnsupported("");
    const Outcome outcome = IsLiveSource(channel.source) ? PlayLive(channel, generation)
                                                         : Play(channel.source, generation);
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

Player::Outcome Player::InterruptedOutcome() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_ ? Outcome::Stopped : Outcome::Switched;
}

Player::Outcome Player::Play(const std::string& sourceName, uint64_t generation) {
  auto interruptedOutcome = [&] { return InterruptedOutcome(); };
  auto failed = [&](const std::string& why) {
    Report(sourceName + ": " + why);
    SetSourceProblem(why);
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
  ScrHold scrHold;
  uint64_t offset = 0;  // added to every clock of this pass
  bool anchored = false;
  int64_t anchorUs = 0;
  uint64_t anchorScr = 0;

  for (int pass = 0;; ++pass) {
    const int64_t passStartUs = NowUs();
    splitter.Reset();
    scrHold.StartPass();
    uint64_t packs = 0, bytes = 0;
    bool atEnd = false;
    while (!atEnd) {
      // Read, waking up for a switch while a command is silent.
      if (!source.IsFile()) {
        const Source::Ready ready = source.WaitReadable(wake_);
        if (ready == Source::Ready::Failed) return failed("cannot wait for data");
        if (Interrupted(generation)) return interruptedOutcome();
        if (ready != Source::Ready::Data) continue;
      }
      std::string why;
      const long n = source.Read(chunk.data(), chunk.size(), why);
      if (n == Source::kNothingYet) continue;
      if (n < 0) return failed("read error (" + why + ")");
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
        uint64_t scr = (times.scr + offset) & (kClockWrap - 1);
        if (times.hasScr) {
          const uint64_t held = scrHold.Next(scr);
          if (held != scr) SetPackScr(pack.data(), pack.size(), held);
          scr = held;
        }
        if (options_.pace == Pace::Realtime && times.hasScr) {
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
