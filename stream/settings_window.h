// The settings window as the stream side sees it: its bandwidth meter and its
// check of the fields. The window sets these calls when it opens; each does
// nothing while no window is open. stream/ names no window and no control.
#pragma once

#include <atomic>
#include <cstdint>

namespace nimbus {

struct SettingsWindowCalls {
  // Shows the outgoing rate in kbit/s, without waiting on a hung window;
  // false when no window is open.
  bool (*showRate)(int32_t kbps);
  // Shows 0, and waits until the window has taken it.
  void (*resetMeter)();
  // Copies the open window's fields into Settings.
  void (*validate)();
};

inline std::atomic<const SettingsWindowCalls*> SettingsWindow{nullptr};

inline bool ShowRateInSettingsWindow(int32_t kbps) {
  const SettingsWindowCalls* calls = SettingsWindow.load(std::memory_order_acquire);
  return calls != nullptr && calls->showRate(kbps);
}

inline void ResetSettingsWindowMeter() {
  const SettingsWindowCalls* calls = SettingsWindow.load(std::memory_order_acquire);
  if (calls != nullptr) calls->resetMeter();
}

// So that a broadcast or stream that starts while the window is open uses
// the values it shows.
inline void ValidateSettingsWindow() {
  const SettingsWindowCalls* calls = SettingsWindow.load(std::memory_order_acquire);
  if (calls != nullptr) calls->validate();
}

}  // namespace nimbus
