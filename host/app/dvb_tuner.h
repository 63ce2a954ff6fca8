// A DVB adapter tuned to one channel of a dvbv5 channel file. The source
// text in channels.ini is
//
//   Source=dvb:/path/channels.conf#Channel Name
//   Source=dvb:/path/channels.conf?adapter=1&frontend=0#Channel Name
//
// (the file as dvbv5-scan writes it; the name matched without regard to case;
// adapter and frontend default to 0; a relative path is taken from the folder
// of channels.ini). The tuner sets the frontend, waits up to 3 s for its
// lock, passes the whole transport stream to the adapter's dvr device, and the
// live source reads it there and picks the program ServiceId() names. Linux
// only: elsewhere Open() fails.
#pragma once

#include <memory>
#include <string>

namespace dvbcore {

class DvbTuner {
 public:
  // Tunes the channel that SPEC names (the text after "dvb:" in channels.ini) and returns null
  // with *error set when it cannot (no adapter, no such channel, a bad file).
  static std::unique_ptr<DvbTuner> Open(const std::string& spec, std::string* error);
  ~DvbTuner();
  DvbTuner(const DvbTuner&) = delete;
  DvbTuner& operator=(const DvbTuner&) = delete;

  const std::string& DvrPath() const;                      // the dvr device to read the TS from
  bool ReadSignal(unsigned* strength, unsigned* quality);  // 0..100 each; false when unknown
  // The channel's SERVICE_ID: the program of the multiplex to play; -1 when the file gives none.
  int ServiceId() const;

 private:
  struct Impl;
  explicit DvbTuner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvbcore
