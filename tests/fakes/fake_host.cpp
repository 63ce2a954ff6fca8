// Placeholder until the fake host lands.
#include "plugin/state.h"
extern "C" {
uint32_t DVBGetCoreVer(uint32_t) { return 0x05000000; }
uintptr_t DVBAddFilter(uint32_t, DVBFilterCallback, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void DVBDelFilter(uintptr_t) {}
void DVBParams(void*, uint32_t) {}
void DVBSendFltMsg(uint32_t, uint32_t, uint32_t) {}
void DVBGetTunerInfo(void*) {}
}
