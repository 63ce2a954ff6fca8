// The four entry points that the host calls. Every argument is a word, and
// each returns 1.
#pragma once

#include <cstdint>

#include "platform/call.h"

#define NIMBUS_EXPORT extern "C" PLATFORM_EXPORT

NIMBUS_EXPORT int32_t DVBCALL DVBPLGGetInfo(void* info);
NIMBUS_EXPORT int32_t DVBCALL DVBPLGInit(uintptr_t unused1, uintptr_t hostWindow,
                                         uintptr_t unused3);
NIMBUS_EXPORT int32_t DVBCALL DVBPLGCall(uintptr_t unused1, uintptr_t unused2);
NIMBUS_EXPORT int32_t DVBCALL DVBPLGClose(uintptr_t unused);
