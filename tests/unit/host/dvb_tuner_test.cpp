// The tuner's real libdvbv5 path on a machine without that adapter: the
// channel file is read by libdvbv5 as well, then the frontend is missing.
#include "host/app/dvb_tuner.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/host/dvb_fixtures.h"

namespace dvbcore {
namespace {

using fixtures::TempFile;

TEST(DvbTuner, WithoutTheAdapterSaysWhichOneIsMissing) {
  struct Case {
    const char* file;
    const char* query;  // the adapter asked for; none here has 99 or 98
    const char* channel;
    const char* frontend;
  };
  const Case cases[] = {
      {fixtures::kDvbT, "?adapter=99", "Radio Three", "/dev/dvb/adapter99/frontend0"},
      {fixtures::kDvbS2, "?adapter=98&frontend=1", "Sat Channel HD",
       "/dev/dvb/adapter98/frontend1"},
      {fixtures::kDvbC, "?adapter=99&frontend=0", "Cable Movies", "/dev/dvb/adapter99/frontend0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    TempFile file("tuner.conf", c.file);
    std::string error;
    EXPECT_EQ(DvbTuner::Open(file.path() + c.query + "#" + c.channel, &error), nullptr);
    EXPECT_EQ(error, std::string("no DVB adapter: ") + c.frontend +
                         ": No such file or directory (cannot tune \"" + c.channel + "\")");
  }
}

TEST(DvbTuner, AnLnbThatLibdvbv5DoesNotKnowIsNamed) {
  std::string text = fixtures::kDvbS2;
  text.replace(text.find("UNIVERSAL"), 9, "NO-SUCH-LNB");
  TempFile file("lnb.conf", text);
  std::string error;
  EXPECT_EQ(DvbTuner::Open(file.path() + "?adapter=99#Sat Channel HD", &error), nullptr);
  EXPECT_EQ(error, file.path() + ": channel \"Sat Channel HD\": unknown LNB NO-SUCH-LNB");
}

}  // namespace
}  // namespace dvbcore
