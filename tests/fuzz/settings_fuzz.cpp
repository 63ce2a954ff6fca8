// LoadSettings on arbitrary Settings.ini files. Each field must hold what the
// profile reader gives for its key, cut to the field's bits (numbers) or its
// room (texts); and what SaveSettings writes must read back as the same
// numbers.
#include <unistd.h>

#include <cstring>
#include <string>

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

struct NumberKey {
  const char* key;
  Relaxed<uint32_t>& field;
  int32_t fallback;
  uint32_t mask;
};

NumberKey kNumbers[] = {
    {"mcProto", Settings.mcProto, 0, 1},
    {"mcStreamType", Settings.mcStreamType, 1, 1},
    {"mcTTL", Settings.mcTTL, 1, 0x3F},
    {"AUDIO_PID", Settings.AUDIO_PID, 33, 0x1FFF},
    {"VIDEO_PID", Settings.VIDEO_PID, 34, 0x1FFF},
    {"PMT_PID", Settings.PMT_PID, 32, 0x1FFF},
    {"AudioOnlyStream", Settings.AudioOnlyStream, 0, 1},
    {"EnableXNS", Settings.EnableXNS, 0, 1},
    {"EnableHTTP", Settings.EnableHTTP, 0, 1},
    {"AlwaysBroadcast", Settings.AlwaysBroadcast, 0, 1},
    {"XNS_PORT", Settings.XNS_PORT, 1400, 0xFFFF},
    {"HTTP_PORT", Settings.HTTP_PORT, 8000, 0xFFFF},
};

struct TextSetting {
  const char* key;
  TextKey which;
  const char* fallback;
  size_t room;  // characters, without the terminator
};

const TextSetting kTexts[] = {
    {"UDPAddress", TextKey::UDPAddress, "235.1.1.1", kAddressRoom},
    {"UDPPort", TextKey::UDPPort, "5000", kPortRoom},
    {"BindAddress", TextKey::BindAddress, "127.0.0.1", kAddressRoom},
};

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
  uint32_t loaded[std::size(kNumbers)];
  for (size_t i = 0; i < std::size(kNumbers); ++i) {
    const NumberKey& k = kNumbers[i];
    uint32_t want = static_cast<uint32_t>(platform::ReadProfileInt(kSection, k.key, k.fallback,
                                                                   path.c_str())) & k.mask;
    loaded[i] = k.field.Load();
    FUZZ_CHECK(loaded[i] == want, "%s is %u, the file says %u", k.key, loaded[i], want);
  }
  for (const TextSetting& t : kTexts) {
    char want[kAddressRoom + 1] = {};
    platform::ReadProfileString(kSection, t.key, t.fallback, want, t.room + 1, path.c_str());
    SettingText got = Settings.Get(t.which);
    FUZZ_CHECK(std::memchr(got.text, 0, t.room + 1) != nullptr, "%s not terminated", t.key);
    FUZZ_CHECK(std::strcmp(got.text, want) == 0, "%s is \"%s\", the file says \"%s\"", t.key,
               got.text, want);
  }
  uint32_t length = ReadHttpContentLength();
  uint32_t wantLength = static_cast<uint32_t>(
      platform::ReadProfileInt(kSection, "HTTPContentLength", 0, path.c_str()));
  FUZZ_CHECK(length == wantLength, "HTTPContentLength %u, the file says %u", length, wantLength);

  // Whatever the file held, a save and a load give back every number.
  SaveSettings();
  Settings.Reset();
  LoadSettings();
  for (size_t i = 0; i < std::size(kNumbers); ++i)
    FUZZ_CHECK(kNumbers[i].field.Load() == loaded[i], "%s was %u, after a save %u", kNumbers[i].key,
               loaded[i], kNumbers[i].field.Load());
  // The save never writes the key that only a hand edit sets.
  FUZZ_CHECK(ReadHttpContentLength() == wantLength, "HTTPContentLength changed by a save");
  return 0;
}
