// A tuned DVB adapter. Open() tunes the channel that SPEC names
// ("CHANNELFILE#NAME", the text after "dvb:" in channels.ini) and returns
// null with *error set when it cannot (no adapter, no such channel).
#pragma once

#include <memory>
#include <string>

namespace dvbcore {

class DvbTuner {
 public:
  static std::unique_ptr<DvbTuner> Open(const std::string& spec, std::string* error);
  ~DvbTuner();
  const std::string& DvrPath() const;                      // the dvr device to read the TS from
  bool ReadSignal(unsigned* strength, unsigned* quality);  // 0..100 each; false when unknown
};

}  // namespace dvbcore
