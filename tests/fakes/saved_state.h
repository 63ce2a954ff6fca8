// Keeps the module-wide values that host events and start-up change, and
// puts them back at the end of a test, so that tests sharing one process
// see the values at load.
#pragma once

#include <cstring>

#include "plugin/state.h"
#include "stream/output_clock.h"

namespace fakehost {

// Takes a snapshot of the module's globals when constructed and writes it back when destroyed, so
// its scope marks the stretch in which a test may change them. Declare it before any object whose
// destructor still touches these values, because locals are destroyed in reverse order. The output
// clock is not part of the snapshot: it is reset at both ends, so an inner instance does not give
// an outer one its clock back.
class SavedState {
 public:
  SavedState()
      : serviceKind_(nimbus::ServiceKind.Load()),
        pcrPid_(nimbus::PcrPid.Load()),
        audioStreamType_(nimbus::AudioStreamType.Load()),
        audioIsAc3_(nimbus::AudioIsAc3.Load()),
        rtpMarker_(nimbus::RtpMarker.Load()),
        programNumber_(nimbus::ProgramNumber.Load()),
        psiVersion_(nimbus::PsiVersion.Load()),
        currentNext_(nimbus::CurrentNext.Load()),
        lastMeter_(nimbus::LastMeterScr.Load()),
        lastAudio_(nimbus::LastAudioScr.Load()),
        lastVideo_(nimbus::LastVideoScr.Load()),
        lastPsi_(nimbus::LastPsiScr.Load()),
        hostWindow_(nimbus::HostWindow.Load()),
        hostIsV5_(nimbus::HostIsV5.Load()),
        eventFilter_(nimbus::EventFilterHandle.Load()),
        module_(nimbus::ModuleHandle),
        lifecycle_(nimbus::Lifecycle.Load()) {
    std::memcpy(path_, nimbus::SettingsPath, sizeof path_);
    // Each test starts with the output clock as at load: packs pass as they are.
    nimbus::ResetOutputClock();
  }
  // The values go back one at a time, so a thread still running could see old and new ones mixed.
  ~SavedState() {
    nimbus::ServiceKind.Store(serviceKind_);
    nimbus::PcrPid.Store(pcrPid_);
    nimbus::AudioStreamType.Store(audioStreamType_);
    nimbus::AudioIsAc3.Store(audioIsAc3_);
    nimbus::RtpMarker.Store(rtpMarker_);
    nimbus::ProgramNumber.Store(programNumber_);
    nimbus::PsiVersion.Store(psiVersion_);
    nimbus::CurrentNext.Store(currentNext_);
    nimbus::LastMeterScr.Store(lastMeter_);
    nimbus::LastAudioScr.Store(lastAudio_);
    nimbus::LastVideoScr.Store(lastVideo_);
    nimbus::LastPsiScr.Store(lastPsi_);
    nimbus::HostWindow.Store(hostWindow_);
    nimbus::HostIsV5.Store(hostIsV5_);
    // Only the stored number returns; no filter is registered or removed here.
    nimbus::EventFilterHandle.Store(eventFilter_);
    nimbus::ModuleHandle = module_;
    nimbus::Lifecycle.Store(lifecycle_);
    // Copies the full room, not just up to the terminator, so no byte of a longer test path stays
    // behind.
    std::memcpy(nimbus::SettingsPath, path_, sizeof path_);
    nimbus::ResetOutputClock();
  }
  // A copy would write the same snapshot back a second time, over changes made since the first.
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  nimbus::Service serviceKind_;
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
  nimbus::Phase lifecycle_;
  char path_[nimbus::kSettingsPathRoom];
};

}  // namespace fakehost
