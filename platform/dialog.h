// Dialog windows from templates, with the Windows dialog semantics that the
// relayer relies on. Two back ends: FLTK (real windows on the host's UI
// thread) and headless (in memory). With neither chosen, creating a window
// fails.
#pragma once

#include <cstdint>

namespace platform {

struct Dialog;
using DialogHandle = Dialog*;

constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kPbmSetPos = 1026;

// Creates a modeless dialog from the named template (names match without
// regard to case) of module, owned by the window owner. proc may be null.
// Returns nullptr when it cannot be created.
using DialogProc = intptr_t (*)(DialogHandle dialog, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);
DialogHandle CreateDialogWindow(const char* templateName, const void* module, uintptr_t owner,
                                DialogProc proc);
void ShowDialog(DialogHandle dialog);
void DestroyDialog(DialogHandle dialog);

// Messages to a control, addressed by id. Post does not wait; send waits for
// the window's thread; send with a time-out gives up on a hung window.
bool PostItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                     intptr_t lParam);
intptr_t SendItemMessage(DialogHandle dialog, int controlId, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
bool SendItemMessageTimeout(DialogHandle dialog, int controlId, uint32_t message,
                            uintptr_t wParam, intptr_t lParam, uint32_t timeoutMs);

}  // namespace platform
