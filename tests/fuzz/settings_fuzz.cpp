// LoadSettings on arbitrary Settings.ini files. Each field must hold what the
// profile reader gives for its key by the rules of the settings table: the
// default outside the row's range, else cut to its bits (numbers) or its
// room (texts); and what SaveSettings writes must read back as the same
// numbers.
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/decimal.h"
#include "platform/profile.h"
#include "plugin/state.h"
#include "tests/fuzz/capture.h"

using namespace nimbus;

namespace {

constexpr char kSection[] = "Nimbusrelayer";
std::string folder, path;

void RemoveFiles() {
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

// What the file gives a row, by the rules of the table: the default when
// the key is missing or its value is outside the row's range, else the
// number cut to its mask or the text cut to its room.
uint32_t WantedNumber(const SettingRow& row) {
  const int32_t raw = platform::ReadProfileInt(
      kSection, row.key, static_cast<int32_t>(row.numberDefault), path.c_str());
  if (row.inRange && !row.inRange(static_cast<uint32_t>(raw))) return row.numberDefault;
  return static_cast<uint32_t>(raw) & row.mask;
}

std::string WantedText(const SettingRow& row) {
  char text[kAddressRoom + 1] = {};
  platform::ReadProfileString(kSection, row.key, row.textDefault, text, row.room + 1, path.c_str());
  if (row.inRange && !row.inRange(platform::ProfileDecimal(text))) return row.textDefault;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbus-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("settings fuzz: mkdtemp");
    std::exit(1);
  }
  folder = pattern;
  path = folder + "/Settings.ini";
  std::atexit(RemoveFiles);
  FUZZ_CHECK(path.size() < kSettingsPathRoom, "temporary path too long");
  std::strcpy(SettingsPath, path.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  Settings.Reset();
  LoadSettings();
  uint32_t loaded[kSettingCount] = {};
  // The file is read once for all the checks, as for the load.
  std::optional<platform::ProfileSnapshot> once(path.c_str());
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingRow& row = SettingTable[i];
    if (row.number) {
      const uint32_t want = WantedNumber(row);
      loaded[i] = (Settings.*row.number).Load();
      FUZZ_CHECK(loaded[i] == want, "%s is %u, the file says %u", row.key, loaded[i], want);
      FUZZ_CHECK(!row.inRange || row.inRange(loaded[i]), "%s %u out of range", row.key, loaded[i]);
    } else {
      const std::string want = WantedText(row);
      SettingText got = Settings.Get(row.text);
      FUZZ_CHECK(std::memchr(got.text, 0, row.room + 1) != nullptr, "%s not terminated", row.key);
      FUZZ_CHECK(want == got.text, "%s is \"%s\", the file says \"%s\"", row.key, got.text,
                 want.c_str());
    }
  }
  uint32_t length = ReadHttpContentLength();
  uint32_t wantLength = static_cast<uint32_t>(
      platform::ReadProfileInt(kSection, "HTTPContentLength", 0, path.c_str()));
  FUZZ_CHECK(length == wantLength, "HTTPContentLength %u, the file says %u", length, wantLength);
  once.reset();

  // Whatever the file held, a save and a load give back every number.
  SaveSettings();
  Settings.Reset();
  LoadSettings();
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingRow& row = SettingTable[i];
    if (!row.number) continue;
    FUZZ_CHECK((Settings.*row.number).Load() == loaded[i], "%s was %u, after a save %u", row.key,
               loaded[i], (Settings.*row.number).Load());
  }
  // The save never writes the key that only a hand edit sets.
  FUZZ_CHECK(ReadHttpContentLength() == wantLength, "HTTPContentLength changed by a save");
  return 0;
}
