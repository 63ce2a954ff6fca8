// Keeps the module-wide values that host events and start-up change, and
// puts them back at the end of a test, so that tests sharing one process
// see the values at load.
#pragma once

#include <cstring>

#include "plugin/state.h"
#include "stream/output_clock.h"

namespace fakehost {

class SavedState {
 public:
  SavedState()
      : serviceKind_(nimbus::ServiceKind),
        pcrPid_(nimbus::PcrPid),
        audioStreamType_(nimbus::AudioStreamType),
        audioIsAc3_(nimbus::AudioIsAc3),
        rtpMarker_(nimbus::RtpMarker),
        programNumber_(nimbus::ProgramNumber),
        psiVersion_(nimbus::PsiVersion),
        currentNext_(nimbus::CurrentNext),
        lastMeter_(nimbus::LastMeterScr),
        lastAudio_(nimbus::LastAudioScr),
        lastVideo_(nimbus::LastVideoScr),
        lastPsi_(nimbus::LastPsiScr),
        hostWindow_(nimbus::HostWindow),
        hostIsV5_(nimbus::HostIsV5),
        eventFilter_(nimbus::EventFilterHandle),
        module_(nimbus::ModuleHandle) {
    std::memcpy(path_, nimbus::SettingsPath, sizeof path_);
    // Each test starts with the output clock as at load: packs pass as they are.
    nimbus::ResetOutputClock();
  }
  ~SavedState() {
    nimbus::ServiceKind = serviceKind_;
    nimbus::PcrPid = pcrPid_;
    nimbus::AudioStreamType = audioStreamType_;
    nimbus::AudioIsAc3 = audioIsAc3_;
    nimbus::RtpMarker = rtpMarker_;
    nimbus::ProgramNumber = programNumber_;
    nimbus::PsiVersion = psiVersion_;
    nimbus::CurrentNext = currentNext_;
    nimbus::LastMeterScr = lastMeter_;
    nimbus::LastAudioScr = lastAudio_;
    nimbus::LastVideoScr = lastVideo_;
    nimbus::LastPsiScr = lastPsi_;
    nimbus::HostWindow = hostWindow_;
    nimbus::HostIsV5 = hostIsV5_;
    nimbus::EventFilterHandle = eventFilter_;
    nimbus::ModuleHandle = module_;
    std::memcpy(nimbus::SettingsPath, path_, sizeof path_);
    nimbus::ResetOutputClock();
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  uint8_t serviceKind_;
  uint32_t pcrPid_;
  uint8_t audioStreamType_;
  uint8_t audioIsAc3_;
  uint32_t rtpMarker_;
  uint16_t programNumber_;
  uint8_t psiVersion_;
  uint8_t currentNext_;
  uint64_t lastMeter_, lastAudio_, lastVideo_, lastPsi_;
  uintptr_t hostWindow_;
  uint32_t hostIsV5_;
  uintptr_t eventFilter_;
  platform::ModuleHandle module_;
  char path_[nimbus::kSettingsPathRoom];
};

}  // namespace fakehost
