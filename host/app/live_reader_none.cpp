// The Windows host has no libavformat: a live source fails at once with the
// reason.
#include "host/app/live_reader.h"

namespace dvbcore {

struct LiveReader::Impl {};

LiveReader::LiveReader(LiveRequest, Wakeup& wake) : impl_(std::make_unique<Impl>()) {
  wake.Signal();
}

LiveReader::~LiveReader() = default;

bool LiveReader::Take(LivePack&) {
  return false;
}

bool LiveReader::Service(LiveService&) {
  return false;
}

bool LiveReader::Ended(std::string& why) {
  why = "live sources need the Linux host (libavformat)";
  return true;
}

int LiveReader::SignalLevel() {
  return -1;
}

}  // namespace dvbcore
