// The channel player: one data thread that reads the tuned source, cuts it
// into packs, paces them by their SCR (or sends them back to back), loops a
// source that ends with its clocks moved forward, and hands every pack to
// the data filters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/app/source.h"
#include "host/core/dvbcore.h"

namespace dvbcore {

enum class Pace { Realtime, Fast };

struct PlayerOptions {
  Pace pace = Pace::Realtime;
  bool once = false;                              // play the source once, then report the end
  std::string execFolder = ".";                   // working folder of "exec:" sources
  int64_t liveDelayMs = 1000;                     // jitter buffer of live sources
  std::function<void(const std::string&)> error;  // one line naming the source
  // With `once`: the source is over, played to its end or failed.
  std::function<void(bool played, uint64_t packs, int64_t micros)> ended;
};

class Player {
 public:
  explicit Player(PlayerOptions options);
  ~Player();
  void Start();
  void Stop();
  // Leaves the current source and plays the channel's; returns once the new
  // source has delivered its first pack (a live source: once its service is
  // known), has failed, or two seconds passed (five for a live source), as a
  // tuner returns once it has locked.
  void Switch(const Channel& channel);

 private:
  enum class Outcome { Switched, Stopped, Over };
  void Main();
  Outcome Play(const std::string& source, uint64_t generation);
  // A source that libavformat reads, opened again with back-off while it fails.
  Outcome PlayLive(const Channel& channel, uint64_t generation);
  Outcome InterruptedOutcome();
  bool Interrupted(uint64_t generation);
  // Waits until the time (monotonic microseconds) or a switch; false when
  // interrupted.
  bool WaitUntil(int64_t untilUs, uint64_t generation);
  void Report(const std::string& line);
  // The source of the generation delivers (or failed).
  void MarkStarted(uint64_t generation);
  // Whether Switch() has returned for the generation (its change end is out).
  bool SwitchReturned(uint64_t generation);

  PlayerOptions options_;
  std::mutex mutex_;
  std::condition_variable acked_;
  Channel pending_;
  uint64_t generation_ = 0;
  uint64_t ackedGeneration_ = 0;
  uint64_t startedGeneration_ = 0;
  uint64_t returnedGeneration_ = 0;  // the tune of this generation has returned
  bool stop_ = false;
  Wakeup wake_;
  std::thread thread_;
};

}  // namespace dvbcore
