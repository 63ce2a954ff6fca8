// The four entry points that the host calls. Every argument is a word, and
// each returns 1.
#pragma once

#include <cstdint>

#define NIMBUS_EXPORT extern "C" __attribute__((visibility("default")))

NIMBUS_EXPORT int32_t DVBPLGGetInfo(void* info);
NIMBUS_EXPORT int32_t DVBPLGInit(uintptr_t unused1, uintptr_t hostWindow, uintptr_t unused3);
NIMBUS_EXPORT int32_t DVBPLGCall(uintptr_t unused1, uintptr_t unused2);
NIMBUS_EXPORT int32_t DVBPLGClose(uintptr_t unused);
