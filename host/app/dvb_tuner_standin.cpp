// Stand-in until the libdvbv5 tuner is part of the build: every dvb: source
// fails with a clear reason. The real dvb_tuner.cpp replaces this file.
#include "host/app/dvb_tuner.h"

namespace dvbcore {

std::unique_ptr<DvbTuner> DvbTuner::Open(const std::string&, std::string* error) {
  if (error) *error = "this build has no DVB adapter support";
  return nullptr;
}

DvbTuner::~DvbTuner() = default;

const std::string& DvbTuner::DvrPath() const {
  static const std::string none;
  return none;
}

bool DvbTuner::ReadSignal(unsigned*, unsigned*) {
  return false;
}

}  // namespace dvbcore
