#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  } cases[] = {
      {"  -12abc", -12}, {"abc", 0},       {"", 0},      {"+7", 7},
      {"\t42", 42},      {"0x10", 0},      {"007", 7},   {"- 3", 0},
      {"65530", 65530},  {"4294967297", 1},  // past 32 bits the digits wrap
  };
  TempFolder dir;
  std::string path = dir.File("n.ini");
  for (const Case& c : cases) {
    dir.Write("n.ini", std::string("[S]\nk=") + c.text + "\n");
    EXPECT_EQ(platform::ReadProfileInt("S", "k", 99, path.c_str()), c.value) << c.text;
    EXPECT_EQ(platform::ParseDecimalInt(c.text), c.value) << c.text;
  }
}

TEST(ProfileTest, StringIsCutToTheRoom) {
  TempFolder dir;
  dir.Write("s.ini", "[S]\nAddress=12345678901234567890\n");
  char out[16];
  EXPECT_EQ(platform::ReadProfileString("S", "Address", "", out, sizeof out,
                                        dir.File("s.ini").c_str()),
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
  struct stat before{}, after{};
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
  EXPECT_FALSE(
      platform::WriteProfileString("A", "x", "1", dir.File("no/such/folder.ini").c_str()));
}

TEST(ProfileTest, ReadOnlyFileIsLeftUntouched) {
  // Mode 0444 is read-only for everyone, root too: the rename would
  // otherwise replace it. The write fails and leaves no temporary file.
  TempFolder dir;
  dir.Write("s.ini", kSample);
  std::string path = dir.File("s.ini");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  struct stat before{}, after{};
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

}  // namespace
