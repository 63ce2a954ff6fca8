// Windows has no Linux DVB API: the channel is still looked up, so a wrong
// file or name says so, and then tuning fails with the reason.
#include "host/app/dvb_channels.h"
#include "host/app/dvb_tuner.h"

namespace dvbcore {

struct DvbTuner::Impl {
  std::string dvrPath;
  int serviceId = -1;
};

DvbTuner::DvbTuner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DvbTuner::~DvbTuner() = default;

const std::string& DvbTuner::DvrPath() const {
  return impl_->dvrPath;
}
int DvbTuner::ServiceId() const {
  return impl_->serviceId;
}
bool DvbTuner::ReadSignal(unsigned*, unsigned*) {
  return false;
}

std::unique_ptr<DvbTuner> DvbTuner::Open(const std::string& spec, std::string* error) {
  DvbSpec where;
  DvbChannel channel;
  if (!FindDvbChannel(spec, where, channel, *error)) return nullptr;
  *error = "cannot tune \"" + channel.name +
           "\": DVB adapters are tuned through Linux's DVB API, which this Windows build lacks";
  return nullptr;
}

}  // namespace dvbcore
