// What the channel player reads: a program-stream file, or the standard
// output of a command ("exec:COMMAND", run in a given folder), and the wake-up
// that ends the player's waits for a switch or a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dvbcore {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  // From any thread.
  void Signal();
  // Sleeps until signalled or timeoutUs passed (-1: no limit), and takes the
  // signal.
  void Wait(int64_t timeoutUs);

 private:
  friend class Source;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Source {
 public:
  Source();
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // error: the reason, without the source's name.
  bool Open(const std::string& source, const std::string& folder, std::string& error);
  // Back to the start for the next pass. A file that has been removed (or
  // replaced) meanwhile is opened again by its name, so a removed source
  // ends the play instead of looping on forever.
  bool Rewind(const std::string& folder, std::string& error);
  void Close();
  // A plain file is read straight away; anything else is waited for.
  bool IsFile() const;

  enum class Ready { Data, Woken, Failed };
  // Waits until the source has data (or its end) or the wake-up is signalled.
  Ready WaitReadable(Wakeup& wake);
  // Bytes read, 0 at the end, kNothingYet when there is nothing to read now,
  // or -1 with the reason in error.
  static constexpr long kNothingYet = -2;
  long Read(uint8_t* into, size_t room, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvbcore
