// Placeholder until the host lands.
#include <cstdint>
extern "C" {
// Exports the plug-in entry points with fixed answers and no state: the version is constant,
// adding a filter yields handle 0 without keeping the callback, and the other calls leave their
// arguments untouched.
typedef uintptr_t (*DVBFilterCallback)(uintptr_t, uintptr_t, uintptr_t);
__attribute__((visibility("default"))) uint32_t DVBGetCoreVer(uint32_t) { return 0x05000000; }
__attribute__((visibility("default"))) uintptr_t DVBAddFilter(uint32_t, DVBFilterCallback, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((visibility("default"))) void DVBDelFilter(uintptr_t) {}
__attribute__((visibility("default"))) void DVBParams(void*, uint32_t) {}
__attribute__((visibility("default"))) void DVBSendFltMsg(uint32_t, uint32_t, uint32_t) {}
__attribute__((visibility("default"))) void DVBGetTunerInfo(void*) {}
}
