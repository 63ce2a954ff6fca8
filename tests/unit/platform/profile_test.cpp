#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "fakes/temp_folder.h"

namespace {

using fakehost::TempFolder;

std::string ReadString(const char* section, const char* key, const char* def,
                       const std::string& path, size_t room = 64) {
  char out[256];
  platform::ReadProfileString(section, key, def, out, room, path.c_str());
  return out;
}

const char kSample[] =
    "; host settings\n"
    "[Host]\n"
    "Window=3\n"
    "\n"
    "[nimbusRELAYER]\n"
    "  MctTl = 12 \n"
    "; a comment inside\n"
    "UDPAddress=239.0.0.7\n"
    "Quoted=\"a b\"\n"
    "Empty=\n"
    "[Other]\n"
    "mcTTL=99\n";

TEST(ProfileTest, SectionsAndKeysMatchWithoutRegardToCase) {
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  EXPECT_EQ(platform::ReadProfileInt("Nimbusrelayer", "mcTTL", 1, path.c_str()), 12);
  EXPECT_EQ(platform::ReadProfileInt("NIMBUSRELAYER", "MCTTL", 1, path.c_str()), 12);
  EXPECT_EQ(platform::ReadProfileInt("other", "mcttl", 1, path.c_str()), 99);
  EXPECT_EQ(ReadString("nimbusrelayer", "udpaddress", "x", path), "239.0.0.7");
  EXPECT_EQ(ReadString("Nimbusrelayer", "Quoted", "x", path), "a b");
  EXPECT_EQ(ReadString("Nimbusrelayer", "Empty", "x", path), "");  // present, empty
}

TEST(ProfileTest, MissingKeySectionOrFileGivesTheDefault) {
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  std::string none = dir.File("absent.ini");
  EXPECT_EQ(platform::ReadProfileInt("Nimbusrelayer", "XNS_PORT", 1400, path.c_str()), 1400);
  EXPECT_EQ(platform::ReadProfileInt("Missing", "mcTTL", 7, path.c_str()), 7);
  EXPECT_EQ(platform::ReadProfileInt("Nimbusrelayer", "mcTTL", 7, none.c_str()), 7);
  // A comment line holds no key, and "Window" lives in another section.
  EXPECT_EQ(platform::ReadProfileInt("Nimbusrelayer", "Window", -5, path.c_str()), -5);
  EXPECT_EQ(ReadString("Nimbusrelayer", "BindAddress", "127.0.0.1", path), "127.0.0.1");
  EXPECT_EQ(ReadString("Nimbusrelayer", "BindAddress", "127.0.0.1", none), "127.0.0.1");
}

TEST(ProfileTest, IntegersAreDecimalWithBlanksAndSign) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] =
      {
          {"  -12abc", -12}, {"abc", 0},        {"", 0},    {"+7", 7},
          {"\t42", 42},      {"0x10", 0},       {"007", 7}, {"- 3", 0},
          {"65530", 65530},  {"4294967297", 1},  // past 32 bits the digits wrap
      };
  TempFolder dir;
  std::string path = dir.File("n.ini");
  for (const Case& c : cases) {
    dir.Write("n.ini", std::string("[S]\nk=") + c.text + "\n");
    EXPECT_EQ(platform::ReadProfileInt("S", "k", 99, path.c_str()), c.value) << c.text;
  }
}

TEST(ProfileTest, StringIsCutToTheRoom) {
  TempFolder dir;
  dir.Write("s.ini", "[S]\nAddress=12345678901234567890\n");
  char out[16];
  EXPECT_EQ(
      platform::ReadProfileString("S", "Address", "", out, sizeof out, dir.File("s.ini").c_str()),
      15u);
  EXPECT_STREQ(out, "123456789012345");
  EXPECT_EQ(platform::ReadProfileString("S", "None", "default-is-long", out, 6,
                                        dir.File("s.ini").c_str()),
            5u);
  EXPECT_STREQ(out, "defau");
}

TEST(ProfileTest, WriteKeepsEverythingElseByteForByte) {
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  // An existing key, matched without regard to case, is replaced in place.
  ASSERT_TRUE(platform::WriteProfileString("Nimbusrelayer", "mcTTL", "5", path.c_str()));
  // A new key goes after the section's last line.
  ASSERT_TRUE(platform::WriteProfileString("Nimbusrelayer", "UDPPort", "65530", path.c_str()));
  // A new section goes at the end.
  ASSERT_TRUE(platform::WriteProfileString("New", "K", "v", path.c_str()));
  EXPECT_EQ(dir.Read("s.ini"),
            "; host settings\n"
            "[Host]\n"
            "Window=3\n"
            "\n"
            "[nimbusRELAYER]\n"
            "mcTTL=5\n"
            "; a comment inside\n"
            "UDPAddress=239.0.0.7\n"
            "Quoted=\"a b\"\n"
            "Empty=\n"
            "UDPPort=65530\n"
            "[Other]\n"
            "mcTTL=99\n"
            "[New]\n"
            "K=v\n");
}

TEST(ProfileTest, WriteCreatesTheFileAndKeepsLineEndings) {
  TempFolder dir;
  std::string fresh = dir.File("fresh.ini");
  ASSERT_TRUE(platform::WriteProfileString("Nimbusrelayer", "mcTTL", "3", fresh.c_str()));
  EXPECT_EQ(dir.Read("fresh.ini"), "[Nimbusrelayer]\nmcTTL=3\n");

  // A file written with CRLF, its last line unterminated, stays CRLF.
  dir.Write("crlf.ini", "[A]\r\nx=1\r\n[B]\r\ny=2");
  std::string crlf = dir.File("crlf.ini");
  ASSERT_TRUE(platform::WriteProfileString("b", "z", "3", crlf.c_str()));
  ASSERT_TRUE(platform::WriteProfileString("a", "X", "9", crlf.c_str()));
  EXPECT_EQ(dir.Read("crlf.ini"), "[A]\r\nX=9\r\n[B]\r\ny=2\r\nz=3\r\n");

  // A line break in a value cannot start a line of its own.
  ASSERT_TRUE(platform::WriteProfileString("A", "x", "1\n[Evil]\nk=v", crlf.c_str()));
  EXPECT_EQ(ReadString("A", "x", "", crlf), "1");
  EXPECT_EQ(ReadString("Evil", "k", "none", crlf), "none");
}

TEST(ProfileTest, WriteReplacesTheFileAtomically) {
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  chmod(path.c_str(), 0640);
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(platform::WriteProfileString("Host", "Window", "4", path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A new file took the old one's place by rename: another inode, same
  // mode, and no temporary file left behind.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(platform::ReadProfileInt("Host", "Window", 0, path.c_str()), 4);

  // A folder that does not exist cannot be written, and says so.
  EXPECT_FALSE(platform::WriteProfileString("A", "x", "1", dir.File("no/such/folder.ini").c_str()));
}

TEST(ProfileTest, ReadOnlyFileIsLeftUntouched) {
  // Mode 0444 is read-only for everyone, root too: the rename would
  // otherwise replace it. The write fails and leaves no temporary file.
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_FALSE(platform::WriteProfileString("Host", "Window", "4", path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(dir.Read("s.ini"), kSample);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  chmod(path.c_str(), 0644);
}

// A section's keys in one write: each set where it stands or added in the
// order given, everything else byte for byte, a key of the section that is
// not given (a hand-set one) kept.
TEST(ProfileTest, SectionWriteSetsEveryKeyInOneStep) {
  TempFolder dir;
  dir.Write("s.ini", kSample);
  const std::string path = dir.File("s.ini");
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const platform::ProfileEntry entries[] = {
      {"udpaddress", "235.1.1.1"}, {"New1", "a"}, {"mcTTL", "7"}, {"New2", "b\r\nc"}};
  ASSERT_TRUE(
      platform::WriteProfileSection("Nimbusrelayer", entries, std::size(entries), path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // one rename
  EXPECT_EQ(dir.Read("s.ini"),
            "; host settings\n"
            "[Host]\n"
            "Window=3\n"
            "\n"
            "[nimbusRELAYER]\n"
            "mcTTL=7\n"
            "; a comment inside\n"
            "udpaddress=235.1.1.1\n"
            "Quoted=\"a b\"\n"
            "Empty=\n"
            "New1=a\n"
            "New2=b\n"
            "[Other]\n"
            "mcTTL=99\n");
}

int FilesIn(const TempFolder& dir) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++files;
  }
  return files;
}

// Through a symbolic link the link's target is replaced, the link stays,
// and the temporary file lies beside the target, not beside the link.
TEST(ProfileTest, SaveThroughALinkWritesBesideTheTarget) {
  TempFolder host, elsewhere;
  elsewhere.Write("real.ini", "[Host]\nWindow=3\n");
  const std::string link = host.File("Settings.ini");
  ASSERT_EQ(symlink(elsewhere.File("real.ini").c_str(), link.c_str()), 0);
  // Beside the target: leftovers of saves that were killed, and files of
  // the user's that only look alike. Only a leftover older than a minute
  // goes; a fresh one may be another process's save under way.
  struct Case {
    const char* name;
    int ageSeconds;
    bool removed;
  } cases[] = {
      {".real.ini.nimbusrelayer-save-Ab12Cd", 120, true},
      {".real.ini.nimbusrelayer-save-Xy34Ef", 0, false},
      {".real.ini.nimbusrelayer-save-Ab12C", 120, false},
      {"real.ini.save-Ab12Cd", 120, false},
      {"real.ini.save-backup", 120, false},
      {"real.ini.backup", 120, false},
  };
  for (const Case& tc : cases) {
    elsewhere.Write(tc.name, "[Host]\nWindow=");
    const time_t then = time(nullptr) - tc.ageSeconds;
    const utimbuf times{then, then};
    ASSERT_EQ(utime(elsewhere.File(tc.name).c_str(), &times), 0);
  }
  platform::RemoveLeftoverSaves(link.c_str());
  for (const Case& tc : cases)
    EXPECT_EQ(std::filesystem::exists(elsewhere.File(tc.name)), !tc.removed) << tc.name;
  for (const Case& tc : cases)
    if (!tc.removed) std::filesystem::remove(elsewhere.File(tc.name));
  EXPECT_EQ(FilesIn(elsewhere), 1);

  const platform::ProfileEntry entry{"mcTTL", "9"};
  ASSERT_TRUE(platform::WriteProfileSection("Nimbusrelayer", &entry, 1, link.c_str()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(elsewhere.Read("real.ini"), "[Host]\nWindow=3\n[Nimbusrelayer]\nmcTTL=9\n");
  EXPECT_EQ(FilesIn(host), 1);
  EXPECT_EQ(FilesIn(elsewhere), 1);
}

// Within a snapshot the reads of its path see the file as it was when the
// snapshot began, whatever happens to it meanwhile; after it, the file as
// it is. Reads of other paths are not touched.
TEST(ProfileTest, ASnapshotReadsTheFileOnce) {
  TempFolder dir;
  const std::string path = dir.File("s.ini"), other = dir.File("o.ini");
  dir.Write("s.ini", "[A]\nk=1\n[B]\nk=2\n");
  dir.Write("o.ini", "[A]\nk=7\n");
  {
    const platform::ProfileSnapshot once(path.c_str());
    dir.Write("s.ini", "[A]\nk=3\n");
    dir.Write("o.ini", "[A]\nk=8\n");
    EXPECT_EQ(platform::ReadProfileInt("A", "k", 0, path.c_str()), 1);
    EXPECT_EQ(platform::ReadProfileInt("b", "K", 0, path.c_str()), 2);
    EXPECT_EQ(platform::ReadProfileInt("A", "k", 0, path.c_str()), 1);
    EXPECT_EQ(platform::ReadProfileInt("A", "missing", -4, path.c_str()), -4);
    EXPECT_EQ(platform::ReadProfileInt("A", "k", 0, other.c_str()), 8);
    {
      const platform::ProfileSnapshot inner(other.c_str());  // the outer one stays
    }
    EXPECT_EQ(platform::ReadProfileInt("A", "k", 0, path.c_str()), 1);
  }
  EXPECT_EQ(platform::ReadProfileInt("A", "k", 0, path.c_str()), 3);
}

// A key read again and again costs no read of the file while the file
// stays the same; any change of the file is seen at the next read.
TEST(ProfileTest, ReadsKeepTheSectionWhileTheFileIsUnchanged) {
  TempFolder dir;
  const std::string path = dir.File("s.ini");
  dir.Write("s.ini", "[S]\nHTTPContentLength=11\n");
  // A file changed just now is read afresh every time: its time may not
  // change again when it does.
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 11);
  dir.Write("s.ini", "[S]\nHTTPContentLength=22\n");
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 22);

  // A settled file (its time well past) is kept: rewritten in place with
  // the same size and time, it still reads as before, which shows that it
  // was not read again.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 22);
  dir.Write("s.ini", "[S]\nHTTPContentLength=33\n");
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 22);
  EXPECT_EQ(platform::ReadProfileInt("s", "Other", 5, path.c_str()), 5);
  // A new time, a new size or a new file is a change.
  const timespec later[2] = {{1000000001, 0}, {1000000001, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 33);
  dir.Write("s.ini", "[S]\nHTTPContentLength=4444\n");
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 4444);
  ASSERT_TRUE(platform::WriteProfileString("S", "HTTPContentLength", "5555", path.c_str()));
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 0, path.c_str()), 5555);
  // Another section of the same file is read for itself.
  EXPECT_EQ(platform::ReadProfileInt("T", "HTTPContentLength", 6, path.c_str()), 6);
  std::remove(path.c_str());
  EXPECT_EQ(platform::ReadProfileInt("S", "HTTPContentLength", 7, path.c_str()), 7);
}

}  // namespace
