#include "tests/fuzz/fuzz_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_host.h"
#include "plugin/state.h"

namespace fuzz {
namespace {

// A valid pack: pack header, then an MPEG audio PES.
const uint8_t kPack[] = {
    0x00, 0x00, 0x01, 0xBA,              // pack_start_code
    0x44, 0x00, 0x04, 0x00, 0x04, 0x01,  // '01', SCR 0 with its marker bits
    0x00, 0xEA, 0x63,                    // program_mux_rate 15000, markers
    0xF8,                                // no stuffing
    0x00, 0x00, 0x01, 0xC0, 0x00, 0x0B,  // audio PES, 11 bytes follow
    0x81, 0x00, 0x00,                    // flags, no PTS, header data length 0
    0xFF, 0xFD, 0xC4, 0x00,              // MPEG-1 Layer II frame header
    0x11, 0x22, 0x33, 0x44,              // audio bytes
};

const char* const kGroupNames[] = {
    "Essentials",
    "<b>&'\"</b> (x)",
    "",
    // One name of 64 quotes, in two pieces of text.
    // clang-format off
    ("\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\""
     "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\""),
    // clang-format on
    "All channels with a name that is exactly sixty-four characters..",
};

// strncpy pads a short name with zeros but does not terminate one that fills the field, hence the
// explicit last byte.
void FillName(nimbus::ChannelListEntry& e, const char* name) {
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.name[sizeof e.name - 1] = 0;
}

int32_t FakeIsConnected() {
  return 1;
}

int32_t FakeGetFavList(nimbus::ChannelListRecord* record, uint32_t) {
  record->count = 0;
  for (uint32_t i = 0; i < std::size(kGroupNames); ++i) {
    nimbus::ChannelListEntry& e = record->entries[record->count++];
    e.id = i;
    e.flags = 0;
    FillName(e, kGroupNames[i]);
  }
  return 1;
}

int32_t FakeGetChList(uint32_t groupId, nimbus::ChannelListRecord* record, uint32_t page) {
  // Group 24002 gives 24002 % 300 = 2 pages of (24002 / 300) % 81 = 80 channels; the listed groups
  // 1 to 4 give 1 to 4 empty pages.
  uint32_t pages = groupId % 300;
  if (pages == 0) return 0;
  record->count = static_cast<int32_t>((groupId / 300) % 81);
  for (int32_t i = 0; i < record->count; ++i) {
    nimbus::ChannelListEntry& e = record->entries[i];
    // Page 0 starts at id 1 and page 1 at 81, so neighbouring pages share no ids even when full.
    e.id = page * 80 + static_cast<uint32_t>(i) + 1;
    e.flags = static_cast<uint8_t>(i & 7);
    FillName(e, kGroupNames[static_cast<size_t>(i) % std::size(kGroupNames)]);
  }
  return static_cast<int32_t>(pages);
}

// No tuning data: a switch on an older host then goes straight to its end.
int32_t FakeFillTpInfo(uint32_t, void*) {
  return 0;
}

}  // namespace

const nimbus::SubPluginEntries kFakeSubPlugin = {FakeIsConnected, FakeGetFavList, FakeGetChList,
                                                 FakeFillTpInfo};

void SetUpHost() {
  fakehost::Reset();
  fakehost::SetCoreVersion(0x04000000);
  std::vector<fakehost::Channel> channels = {
      {"Test Card"}, {"Cinema AC3"}, {"Silent Picture"}, {"Radio Tone"}};
  while (channels.size() < 100) {
    char name[65];
    std::snprintf(name, sizeof name,
                  "Channel %03zu with a name of the full sixty-four characters..",
                  channels.size() + 1);
    channels.push_back({name});
  }
  fakehost::SetChannels(channels, 1);
  fakehost::SetSignal(1, 85);
}

bool DataFilterRegistered() {
  for (const fakehost::Filter& f : fakehost::Filters())
    if (f.type == nimbus::kDataFilterType) return true;
  return false;
}

void DeliverOnePack() {
  if (DataFilterRegistered()) fakehost::DeliverPack(kPack, sizeof kPack);
}

// The thread has no way to stop and lasts as long as the process, and each call adds another one.
// It calls wanted() itself, so that function must tolerate running beside the other threads.
void StartPackFeeder(bool (*wanted)()) {
  std::thread([wanted] {
    for (;;) {
      if (wanted() && DataFilterRegistered()) fakehost::DeliverPack(kPack, sizeof kPack);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }).detach();
}

}  // namespace fuzz
