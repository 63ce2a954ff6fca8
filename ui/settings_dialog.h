// The settings window.
#pragma once

namespace nimbus {

// DVBPLGCall: opens the window unless it is open.
void OpenSettingsDialog();
// CloseRequest, and close: destroys the window if it is open.
void CloseSettingsDialog();
// Copies every field of the open window into Settings; false (after a message
// box) when a field was bad.
bool ValidateSettings();
// With the window open, shows 0 in its meter and waits until it has.
void ResetSettingsMeter();

}  // namespace nimbus
