// No back end yet: every window creation fails, so callers see no window.
#include "platform/dialog.h"

namespace platform {

DialogHandle CreateDialogWindow(const char*, const void*, uintptr_t, DialogProc) {
  return nullptr;
}
void ShowDialog(DialogHandle) {}
void DestroyDialog(DialogHandle) {}
bool PostItemMessage(DialogHandle, int, uint32_t, uintptr_t, intptr_t) { return false; }
intptr_t SendItemMessage(DialogHandle, int, uint32_t, uintptr_t, intptr_t) { return 0; }
bool SendItemMessageTimeout(DialogHandle, int, uint32_t, uintptr_t, intptr_t, uint32_t) {
  return false;
}

}  // namespace platform
