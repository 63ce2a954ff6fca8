// A plug-in for the host's own end-to-end tests: it prints what the host
// does to a plug-in ("probe: ..." lines on standard error) and checks the
// host's promises from the inside. Never installed into build/dist; the
// harness copies it into a test's Plugins folder when a test asks for it.
//
// PROBE_MODE (comma list): "selfremove" adds a data filter that removes
// itself from inside its 50th call; "churn" adds and removes a data filter
// 200 times from a thread of its own while packs flow.
// PROBE_CALLS (comma list, one per DVBPLGCall): "switch:ID" sends the switch
// message, "tp:ID" hands tuning data over with codes 0x10008, 1, 2, 4, 0x18,
// "tuner" prints the tuner record.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/app/pack_reader.h"
#include "host/core/dvbcore.h"

#define PROBE_EXPORT extern "C" PLATFORM_EXPORT

namespace {

alignas(8) uint8_t Block[69208];
uintptr_t MessageHandle = 0;
std::atomic<uintptr_t> DataHandle{0};
std::atomic<bool> DataRemoved{false};
std::atomic<uint64_t> Packs{0}, BadPacks{0}, ScrBackwards{0}, PtsBackwards{0}, Violations{0};
std::atomic<uint64_t> ChurnCalls{0};
std::mutex ClockLock;
bool HaveClock = false;
uint64_t LastScr = 0, MaxTs = 0;
std::string Calls;
size_t NextCall = 0;
std::thread Churn;

bool Mode(const char* name) {
  const char* mode = std::getenv("PROBE_MODE");
  return mode && std::strstr(mode, name);
}

void Say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "probe: %s\n", line);
  std::fflush(stderr);
}

bool OnMainThread() {
  return syscall(SYS_gettid) == getpid();
}

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Checks one pack: a pack start, a sane length, clocks that run forward
// (also across the host's loop of a file).
void CheckPack(const uint8_t* pack, size_t length) {
  ++Packs;
  if (length < 14 || length > 65536 || !dvbcore::ps_is_pack_start(pack)) {
    ++BadPacks;
    return;
  }
  const dvbcore::PackTimes t = dvbcore::ReadPackTimes(pack, length);
  std::lock_guard<std::mutex> lock(ClockLock);
  if (HaveClock && t.hasScr && dvbcore::ClockDiff(t.scr, LastScr) >= dvbcore::kClockWrap / 2)
    ++ScrBackwards;
  // Reordered video frames stay well within a second of the highest stamp.
  if (HaveClock && t.hasTimestamps && t.maxTimestamp + 90000 < MaxTs) ++PtsBackwards;
  if (t.hasScr) LastScr = t.scr;
  if (t.hasTimestamps && t.maxTimestamp > MaxTs) MaxTs = t.maxTimestamp;
  HaveClock = true;
}

uintptr_t DVBCALL OnPack(uintptr_t pack, uintptr_t length, uintptr_t) {
  if (DataRemoved) ++Violations;
  CheckPack(reinterpret_cast<const uint8_t*>(pack), length);
  if (Mode("selfremove") && Packs == 50) {
    DVBDelFilter(DataHandle);  // from inside the callback: must not wait for itself
    DataRemoved = true;
    Say("data filter removed itself after %llu packs", static_cast<unsigned long long>(Packs));
  }
  return 0;
}

uintptr_t DVBCALL OnChurnPack(uintptr_t, uintptr_t, uintptr_t) {
  if (DataRemoved) ++Violations;
  ++ChurnCalls;
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (DataRemoved) ++Violations;  // still inside after the removal returned
  return 0;
}

void ChurnMain() {
  (void)pthread_setname_np(pthread_self(), "probe-churn");
  int rounds = 0;
  for (; rounds < 200; ++rounds) {
    DataRemoved = false;
    const uint64_t before = ChurnCalls;
    const uintptr_t handle = DVBAddFilter(dvbcore::kDataFilterType, OnChurnPack, 1, 0, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ChurnCalls == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    DVBDelFilter(handle);
    DataRemoved = true;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  Say("churn done rounds=%d violations=%llu", rounds,
      static_cast<unsigned long long>(Violations.load()));
}

void PrintTable() {
  DVBParams(Block, dvbcore::kReadChannelTable);
  const uint16_t count = Le16(Block + 72), current = Le16(Block + 74);
  if (current >= count || current >= 128) {
    Say("table count=%u current=%u", count, current);
    return;
  }
  const uint8_t* e = Block + 92 + size_t{current} * 538;
  char name[65];
  std::memcpy(name, e, 64);
  name[64] = '\0';
  const uint16_t track = Le16(e + 134);
  Say("table count=%u current=%u name=\"%s\" video=%u audio=%u track=%u coding=%u", count, current,
      name, Le16(e + 130), Le16(e + 132), track,
      track < 92 ? Le32(e + 168 + 4 * size_t{track}) : 0);
}

void PrintTuner() {
  uint8_t record[100];
  DVBGetTunerInfo(record);
  Say("tuner signal=%u level=%u", Le32(record + 4), Le16(record + 24));
}

uintptr_t DVBCALL OnMessage(uintptr_t, uintptr_t code, uintptr_t value) {
  Say("message 0x%X value %u main=%d", static_cast<unsigned>(code), static_cast<unsigned>(value),
      OnMainThread() ? 1 : 0);
  if (code == dvbcore::kChannelChangeEnd) PrintTable();
  return 0;
}

}  // namespace

PROBE_EXPORT int32_t DVBCALL DVBPLGGetInfo(void* info) {
  const uint32_t numbers[3] = {1, 2, 0};
  std::memcpy(info, numbers, sizeof numbers);
  std::memcpy(static_cast<uint8_t*>(info) + 12, "Host Probe", 11);
  return 1;
}

PROBE_EXPORT int32_t DVBCALL DVBPLGInit(uintptr_t, uintptr_t window, uintptr_t) {
  const char* calls = std::getenv("PROBE_CALLS");
  Calls = calls ? calls : "";
  Say("init version=0x%X window=%d main=%d", DVBGetCoreVer(0), window ? 1 : 0,
      OnMainThread() ? 1 : 0);
  MessageHandle = DVBAddFilter(dvbcore::kMessageFilterType, OnMessage, 1, 0, 0, 0);
  if (Mode("churn"))
    Churn = std::thread(ChurnMain);
  else
    DataHandle = DVBAddFilter(dvbcore::kDataFilterType, OnPack, 1, 0, 0, 0);
  return 1;
}

PROBE_EXPORT int32_t DVBCALL DVBPLGCall(uintptr_t, uintptr_t) {
  if (NextCall >= Calls.size()) {
    Say("call main=%d", OnMainThread() ? 1 : 0);
    return 1;
  }
  size_t end = Calls.find(',', NextCall);
  if (end == std::string::npos) end = Calls.size();
  const std::string action = Calls.substr(NextCall, end - NextCall);
  NextCall = end + 1;
  const uint32_t id =
      static_cast<uint32_t>(std::strtoul(action.c_str() + action.find(':') + 1, nullptr, 10));
  if (action.rfind("switch:", 0) == 0) {
    DVBSendFltMsg(0, dvbcore::kSwitchChannel, id);
  } else if (action.rfind("tp:", 0) == 0) {
    std::memset(Block, 0, 72);
    std::memcpy(Block, dvbcore::kTuningMagic, 4);
    for (int i = 0; i < 4; ++i) Block[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    for (uint32_t code : {0x10008u, 1u, 2u, 4u, 0x18u}) DVBParams(Block, code);
    // What a plug-in sees right after the tuning codes.
    PrintTable();
    PrintTuner();
  } else if (action == "tuner") {
    PrintTuner();
  }
  Say("call %s main=%d", action.c_str(), OnMainThread() ? 1 : 0);
  return 1;
}

PROBE_EXPORT int32_t DVBCALL DVBPLGClose(uintptr_t) {
  if (Churn.joinable()) Churn.join();
  if (DataHandle && !DataRemoved) DVBDelFilter(DataHandle);
  DataRemoved = true;
  DVBDelFilter(MessageHandle);
  Say("close main=%d packs=%llu bad=%llu scr_backwards=%llu pts_backwards=%llu violations=%llu",
      OnMainThread() ? 1 : 0, static_cast<unsigned long long>(Packs.load()),
      static_cast<unsigned long long>(BadPacks.load()),
      static_cast<unsigned long long>(ScrBackwards.load()),
      static_cast<unsigned long long>(PtsBackwards.load()),
      static_cast<unsigned long long>(Violations.load()));
  return 1;
}
