// dvbv5 channel files and the text of dvb: sources.
#include "host/app/dvb_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/dvb_tuner.h"
#include "unit/host/dvb_fixtures.h"

namespace dvbcore {
namespace {

using fixtures::kDvbC;
using fixtures::kDvbS2;
using fixtures::kDvbT;
using fixtures::TempFile;

// Checks the reading of dvbv5 channel files, the text form of dvb: sources and the messages
// DvbTuner::Open gives when it fails. ParseDvbChannelFile has two grades of failure: a bad value
// stays with its channel as a fault and the other channels survive, while text that is no channel
// file is refused as a whole. ParseDvbSpec splits a source into file, adapter, frontend and
// channel name, and Open looks that channel up in the file. This helper fetches a value the reader
// keeps as text under its key, or "(none)".
std::string Value(const DvbChannel& c, const std::string& key) {
  // The comparison is exact, yet the cable fixture writes its key as modulation: the lookup for
  // MODULATION succeeds only if the reader stores keys in upper case.
  for (const auto& [k, v] : c.values)
    if (k == key) return v;
  return "(none)";
}

TEST(DvbChannelFile, ReadsEachDeliverySystem) {
  struct Case {
    const char* file;
    size_t count, index;
    const char* name;
    const char* delivery;
    uint64_t frequency;
    int serviceId;
    std::vector<uint16_t> video, audio;
    int line;
    const char* modulation;  // a value the reader keeps as written, for libdvbv5
  };
  const Case cases[] = {
      {kDvbT, 4, 0, "Channel One", "DVBT", 490000000, 4164, {101}, {102, 106}, 2, "QAM/64"},
      {kDvbT, 4, 2, "Radio Three", "DVBT", 490000000, 6720, {}, {407}, 33, "QAM/64"},
      {kDvbS2,
       1,
       0,
       "Sat Channel HD",
       "DVBS2",
       11493750,
       17500,
       {5500},
       {5502, 5503, 5504},
       1,
       "PSK/8"},
      {kDvbC, 1, 0, "Cable Movies", "DVBC/ANNEX_A", 346000000, 1001, {1011}, {1012}, 2, "QAM/256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DvbChannel> channels;
    std::string error;
    ASSERT_TRUE(ParseDvbChannelFile(c.file, channels, error)) << error;
    ASSERT_EQ(channels.size(), c.count);
    const DvbChannel& d = channels[c.index];
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.fault, "");
    EXPECT_EQ(d.deliverySystem, c.delivery);
    // Kept as the file writes it, with no unit conversion: 490000000 is in Hz, while the
    // satellite's 11493750 is in kHz.
    EXPECT_EQ(d.frequency, c.frequency);
    EXPECT_EQ(d.serviceId, c.serviceId);
    EXPECT_EQ(d.videoPids, c.video);
    EXPECT_EQ(d.audioPids, c.audio);
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(Value(d, "MODULATION"), c.modulation);
  }
  // The data service is read too; that it has nothing to play is the
  // importer's business.
  std::vector<DvbChannel> channels;
  std::string error;
  ASSERT_TRUE(ParseDvbChannelFile(kDvbT, channels, error));
  EXPECT_EQ(channels[3].name, "Guide Data");
  EXPECT_EQ(channels[3].fault, "");
  EXPECT_EQ(channels[3].serviceId, 4352);
}

TEST(DvbChannelFile, KeepsABadEntryWithItsFault) {
  // The smallest entry without a fault: these two keys are enough. Rows that start from it add a
  // single bad line, so the fault can only be about that line.
  const std::string good = "\tFREQUENCY = 490000000\n\tDELIVERY_SYSTEM = DVBT\n";
  struct Case {
    std::string entry;
    const char* fault;
  };
  // 70000 does not fit a 16-bit service id, and one bad word, as in "102 x", condemns the whole
  // PID list. A fault about a value quotes it as written.
  const Case cases[] = {
      {"\tFREQUENCY = 490000000\n", "no DELIVERY_SYSTEM"},
      {"\tDELIVERY_SYSTEM = DVBT\n", "no FREQUENCY"},
      {"\tDELIVERY_SYSTEM = DVB-T\n\tFREQUENCY = 490000000\n",
       "DELIVERY_SYSTEM DVB-T is not known"},
      {"\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 490MHz\n", "FREQUENCY 490MHz is not a frequency"},
      {"\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 0\n", "FREQUENCY 0 is not a frequency"},
      {good + "\tSERVICE_ID = 70000\n", "SERVICE_ID 70000 is not a service id"},
      {good + "\tAUDIO_PID = 102 x\n", "AUDIO_PID 102 x is not a list of PIDs"},
      {good + "\tVIDEO_PID = 8191\n", "VIDEO_PID 8191 is not a list of PIDs"},  // the null PID
      {good + "\tSYMBOL_RATE = fast\n", "SYMBOL_RATE fast is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<DvbChannel> channels;
    std::string error;
    // The bad entry stands first, so the [Good] one after it shows that reading goes on past a
    // fault; the call still returns true.
    ASSERT_TRUE(ParseDvbChannelFile("[Bad]\n" + c.entry + "[Good]\n" + good, channels, error))
        << error;
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].fault, c.fault);
    EXPECT_EQ(channels[1].fault, "");
  }
}

TEST(DvbChannelFile, RefusesTextThatIsNoChannelFile) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "no channels (no [CHANNEL NAME] sections)"},
      {"# only a comment\n\n", "no channels (no [CHANNEL NAME] sections)"},
      {"FREQUENCY = 1\n[A]\n", "line 1: a value before the first channel"},
      {"[A]\n\tFREQUENCY\n", "line 2: neither a channel header nor KEY = VALUE"},
      {"[A]\n[B\n", "line 2: broken channel header"},
      {"[]\n", "line 1: broken channel header"},
      {std::string("[A]\nFREQUENCY = 1\0G", 19), "line 2: binary data, not a channel file"},
      // libdvbv5 would read "AUTO\r" as the value and refuse the file when tuning.
      {"[A]\r\n\tFREQUENCY = 1\r\n",
       "line 1: ends in CR LF; libdvbv5 reads LF line ends only (convert it with dos2unix)"},
      {"\xEF\xBB\xBF[A]\n\tFREQUENCY = 1\n",
       "line 1: begins with a byte-order mark, which libdvbv5 does not read"},
      // An M3U playlist handed to the wrong reader.
      {"#EXTM3U\n#EXTINF:-1,News\nhttp://example.invalid/news.ts\n",
       "line 3: neither a channel header nor KEY = VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<DvbChannel> channels;
    std::string error;
    EXPECT_FALSE(ParseDvbChannelFile(c.text, channels, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(DvbSource, ParsesTheFormsOfItsText) {
  struct Case {
    const char* spec;  // after "dvb:"
    const char* path;
    const char* channel;
    int adapter, frontend;
  };
  const Case good[] = {
      {"/etc/dvb/channels.conf#Channel One", "/etc/dvb/channels.conf", "Channel One", 0, 0},
      {"/c.conf?adapter=1&frontend=2#News 24", "/c.conf", "News 24", 1, 2},
      {"/c.conf?frontend=1#News 24", "/c.conf", "News 24", 0, 1},
      {"/c.conf#Sport #1", "/c.conf", "Sport #1", 0, 0},  // the first '#' ends the path
      {"/c.conf# Padded \t", "/c.conf", "Padded", 0, 0},  // the name trimmed
      {"/odd?name.conf#A", "/odd?name.conf", "A", 0, 0},  // a '?' with no options
      {"channels.conf#A", "channels.conf", "A", 0, 0},    // relative: beside channels.ini
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.spec);
    DvbSpec s;
    std::string error;
    ASSERT_TRUE(ParseDvbSpec(c.spec, s, error)) << error;
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.adapter, c.adapter);
    EXPECT_EQ(s.frontend, c.frontend);
    // Written back and read again, it names the same channel.
    const std::string source = FormatDvbSource(s);
    ASSERT_EQ(source.rfind("dvb:", 0), 0u);
    DvbSpec again;
    ASSERT_TRUE(ParseDvbSpec(source.substr(4), again, error)) << source;
    // The fields are compared, not the text: "# Padded \t" was trimmed to "Padded", so the
    // rewritten source may differ from the spec it came from.
    EXPECT_EQ(again.path, s.path);
    EXPECT_EQ(again.channel, s.channel);
    EXPECT_EQ(again.adapter, s.adapter);
    EXPECT_EQ(again.frontend, s.frontend);
  }
  // A name of blanks alone counts as no name, since trimming leaves nothing. The message still
  // repeats the source as given, blanks included.
  const std::pair<const char*, const char*> bad[] = {
      {"/c.conf", "dvb:/c.conf: no channel name (dvb:FILE#CHANNEL NAME)"},
      {"/c.conf#  ", "dvb:/c.conf#  : no channel name (dvb:FILE#CHANNEL NAME)"},
      {"#Channel One", "dvb:#Channel One: no channel file (dvb:FILE#CHANNEL NAME)"},
      {"/c.conf?adapter=300#A",
       "dvb:/c.conf?adapter=300#A: expected ?adapter=N&frontend=M with numbers from 0 to 255"},
      {"/c.conf?adapter=one#A",
       "dvb:/c.conf?adapter=one#A: expected ?adapter=N&frontend=M with numbers from 0 to 255"},
  };
  for (const auto& [spec, message] : bad) {
    SCOPED_TRACE(spec);
    DvbSpec s;
    std::string error;
    EXPECT_FALSE(ParseDvbSpec(spec, s, error));
    EXPECT_EQ(error, message);
  }
}

// What Open says before it reaches an adapter, on every platform.
TEST(DvbTunerOpen, NamesWhatIsWrongWithTheChannel) {
  TempFile file("lookup.conf", std::string(kDvbT) + "[Broken]\n\tFREQUENCY = 1\n");
  const std::string missing = std::string(::testing::TempDir()) + "dvbcore-no-such.conf";
  struct Case {
    std::string spec;
    std::string error;
  };
  const Case cases[] = {
      {missing + "#Channel One",
       missing + ": cannot read the dvbv5 channel file (No such file or directory)"},
      {file.path() + "#Nope", file.path() + ": no channel \"Nope\" among its 5 channels"},
      {file.path() + "#broken", file.path() + ": channel \"Broken\" (line 53): no DELIVERY_SYSTEM"},
      {file.path(), "dvb:" + file.path() + ": no channel name (dvb:FILE#CHANNEL NAME)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    std::string error;
    EXPECT_EQ(DvbTuner::Open(c.spec, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Found without regard to case: what fails then is the tuning itself.
  std::string error;
  // This counts on the machine having no adapter 99. Only parts of the message are compared, the
  // channel's name as the file spells it and the word DVB, so the rest may vary with the platform.
  EXPECT_EQ(DvbTuner::Open(file.path() + "?adapter=99#NEWS 24", &error), nullptr);
  EXPECT_NE(error.find("\"News 24\""), std::string::npos) << error;
  EXPECT_NE(error.find("DVB"), std::string::npos) << error;
}

}  // namespace
}  // namespace dvbcore
