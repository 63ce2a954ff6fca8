// Definitions of the module-wide state, with its values at load.
#include "plugin/state.h"

namespace nimbus {

// Holds the one copy of the state that the plug-in's threads share; everything but Settings is
// constant-initialised, so it has its start value before any file's constructors run. The block's
// 128 entries end at 92 + 128 * 538 = 68956, within its 69208 bytes.
alignas(8) uint8_t HostParamBlock[kHostParamBlockSize] = {};

SettingsRecord Settings;
char SettingsPath[kSettingsPathRoom] = {};

Relaxed<Phase> Lifecycle{Phase::Running};

Relaxed<uintptr_t> HostWindow{0};
Relaxed<uint32_t> HostIsV5{0};
platform::ModuleHandle ModuleHandle = nullptr;
Relaxed<platform::DialogHandle> SettingsDialog{nullptr};
Relaxed<uintptr_t> EventFilterHandle{0};

Relaxed<Service> ServiceKind{Service::kUnset};
Relaxed<uint32_t> PcrPid{33};
Relaxed<uint8_t> AudioStreamType{0};
Relaxed<uint8_t> AudioIsAc3{0};
Relaxed<uint32_t> RtpMarker{0};
Relaxed<uint16_t> ProgramNumber{1};
// 256 is a multiple of 32, so the wrap from 255 to 0 takes the low 5 bits from 31 to 0 without a
// jump.
Relaxed<uint8_t> PsiVersion{1};
Relaxed<uint8_t> CurrentNext{1};
Relaxed<uint64_t> LastMeterScr{0};
Relaxed<uint64_t> LastAudioScr{0};
Relaxed<uint64_t> LastVideoScr{0};
Relaxed<uint64_t> LastPsiScr{0};

Relaxed<int32_t> ConsumerCount{0};
Relaxed<uintptr_t> DataFilterHandle{0};
Relaxed<int32_t> MuxRate{0};
std::mutex ConsumerLock;

Relaxed<uint32_t> BroadcastActive{0};
Relaxed<uint8_t> RtpPayloadType{33};
// Not 0, which is a valid descriptor.
Relaxed<int> GroupSocket{-1};
Relaxed<uint32_t> MaxMessageSize{0};
Relaxed<uint32_t> DatagramLimit{0};
std::mutex SendLock;

Relaxed<int32_t> HttpClientCount{0};
Relaxed<int32_t> RtspPlayCount{0};
Relaxed<int32_t> XnsOpenCount{0};

Relaxed<uint32_t> SubPluginLoaded{0};

}  // namespace nimbus
