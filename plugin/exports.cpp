// The four entry points that the host calls; each returns 1, and no
// exception leaves the module.
#include "plugin/exports.h"

#include "plugin/lifecycle.h"

int32_t DVBCALL DVBPLGGetInfo(void* info) {
  nimbus::FillInfo(info);
  return 1;
}

int32_t DVBCALL DVBPLGInit(uintptr_t, uintptr_t hostWindow, uintptr_t) {
  try {
    nimbus::StartUp(hostWindow);
  } catch (...) {
  }
  return 1;
}

int32_t DVBCALL DVBPLGCall(uintptr_t, uintptr_t) {
  try {
    nimbus::OpenSettings();
  } catch (...) {
  }
  return 1;
}

int32_t DVBCALL DVBPLGClose(uintptr_t) {
  try {
    nimbus::ShutDown();
  } catch (...) {
  }
  return 1;
}
