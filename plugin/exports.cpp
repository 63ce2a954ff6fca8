// Placeholder until the plug-in frame lands.
#include "plugin/exports.h"

int32_t DVBPLGGetInfo(void*) { return 1; }
int32_t DVBPLGInit(uintptr_t, uintptr_t, uintptr_t) { return 1; }
int32_t DVBPLGCall(uintptr_t, uintptr_t) { return 1; }
int32_t DVBPLGClose(uintptr_t) { return 1; }
