// dvbcore --import: M3U playlists and dvbv5 channel files to channels.ini.
#include "host/app/import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/channel_list.h"
#include "host/app/dvb_channels.h"
#include "unit/host/dvb_fixtures.h"

namespace dvbcore {
namespace {

// Checks the import of M3U playlists and dvbv5 channel files into a channels.ini. ImportM3u and
// ImportDvbv5 produce an Import: the channels, plus messages for entries that were skipped or
// renamed. FormatChannelsIni turns that into text, which the tests hand back to ParseChannelList
// or LoadChannelFile, so the writer and the host's reader must agree. The importers take the text
// and its origin separately; the origin serves to resolve relative entries and to build dvb:
// sources. This struct holds what a playlist entry should become, with video true unless a row
// says otherwise.
struct Expected {
  std::string name, source;
  std::vector<std::string> groups;
  std::string tvgId, tvgName;
  bool video = true;
};

// Playlists as providers and players write them.
TEST(ImportM3u, ReadsTheShapesPlaylistsComeIn) {
  struct Case {
    const char* what;
    std::string origin;  // where the playlist was read from
    std::string text;
    std::vector<Expected> channels;
    std::vector<std::string> skipped, renamed;
  };
  const std::string lists = "/home/viewer/lists/tv.m3u";
  // Several expectations need working out. Music comes before Radio because group-title goes ahead
  // of #EXTGRP, though its line comes later. With a URL as origin the query is dropped, and
  // /live/b.ts starts at the host's root. The long name has 63 x and then a two-byte character: a
  // cut at 64 bytes would split that character, so 63 remain. The 32 passed for the binary line
  // keeps the text after its zero byte.
  const Case cases[] = {
      {"attributes in any order",
       lists,
       "#EXTM3U url-tvg=\"http://epg.example.invalid/guide.xml\"\n"
       "#EXTINF:-1 tvg-id=\"one.tv\" tvg-name=\"Channel One\" tvg-logo=\"http://l.invalid/1.png\" "
       "group-title=\"News\",Channel One HD\n"
       "http://tv.example.invalid/one.ts\n"
       "#EXTINF:-1 group-title=\"News\" tvg-logo=\"x.png\" tvg-name=\"Two\" tvg-id=\"two.tv\",Two\n"
       "udp://@239.1.1.2:1234\n"
       "#EXTINF:0 TVG-ID=two.hd GROUP-TITLE=Films,Two HD\n"  // unquoted, upper case keys
       "rtp://239.1.1.3:5000\n",
       {{"Channel One HD", "http://tv.example.invalid/one.ts", {"News"}, "one.tv", "Channel One"},
        {"Two", "udp://@239.1.1.2:1234", {"News"}, "two.tv", "Two"},
        {"Two HD", "rtp://239.1.1.3:5000", {"Films"}, "two.hd", ""}},
       {},
       {}},
      {"quoted commas and several groups",
       lists,
       "#EXTM3U\n"
       "#EXTINF:-1 tvg-name=\"News, Weather\" group-title=\"Local, Regional;News\","
       "News, Weather & Sport\n"
       "https://tv.example.invalid/nws.m3u8\n",
       {{"News, Weather & Sport",
         "https://tv.example.invalid/nws.m3u8",
         {"Local, Regional", "News"},
         "",
         "News, Weather"}},
       {},
       {}},
      {"byte-order mark and CRLF",
       lists,
       "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:-1 group-title=\"Films\",Film Club\r\n"
       "http://tv.example.invalid/film.ts\r\n\r\n",
       {{"Film Club", "http://tv.example.invalid/film.ts", {"Films"}, "", ""}},
       {},
       {}},
      {"#EXTGRP for the next entry only, beside group-title",
       lists,
       "#EXTM3U\n"
       "#EXTGRP:Radio\n"
       "#EXTINF:-1 radio=\"true\" group-title=\"Music\",Music Box\n"
       "http://tv.example.invalid/music.mp3\n"
       "#EXTINF:-1,Late Show\n"
       "#EXTGRP:Evening\n"  // between the #EXTINF line and its URL
       "#EXTVLCOPT:http-user-agent=Player\n"
       "http://tv.example.invalid/late.ts\n"
       "#EXTINF:-1,No Group\n"
       "http://tv.example.invalid/plain.ts\n",
       {{"Music Box", "http://tv.example.invalid/music.mp3", {"Music", "Radio"}, "", "", false},
        {"Late Show", "http://tv.example.invalid/late.ts", {"Evening"}, "", ""},
        {"No Group", "http://tv.example.invalid/plain.ts", {}, "", ""}},
       {},
       {}},
      {"duplicate names and sources",
       lists,
       "#EXTM3U\n"
       "#EXTINF:-1,Sport\nhttp://tv.example.invalid/sport-hd.ts\n"
       "#EXTINF:-1,sport\nhttp://tv.example.invalid/sport-sd.ts\n"  // names match without case
       "#EXTINF:-1,Sport Backup\nhttp://tv.example.invalid/sport-hd.ts\n",
       {{"Sport", "http://tv.example.invalid/sport-hd.ts", {}, "", ""},
        {"sport (2)", "http://tv.example.invalid/sport-sd.ts", {}, "", ""}},
       {"line 6 \"Sport Backup\": the same source as line 2"},
       {"line 4 \"sport\" is named \"sport (2)\""}},
      {"entries that cannot be channels",
       lists,
       "#EXTM3U\n"
       "#EXTINF:-1,Lost Entry\n"  // another #EXTINF comes before its URL
       "#EXTINF:-1,Kept\nhttp://tv.example.invalid/kept.ts\n"
       "http://tv.example.invalid/bare.ts\n"  // a URL with no #EXTINF
       "#EXTINF:-1,Peer\nacestream://0123abcd\n"
       "#EXTINF:-1 tvg-id=\"x\",\nhttp://tv.example.invalid/noname.ts\n"
       "#EXTINF:-1 tvg-name=\"Only Tvg\",\nhttp://tv.example.invalid/tvg.ts\n"
       "#EXTINF:-1,Remote File\nfile://server/share/a.ts\n"  // not a local path
       "#EXTINF:-1,Broken\n" +
           std::string("http://tv.example.invalid/\0x.ts\n", 32) +  // binary data in a line
           "#EXTINF:-1,Last\n",  // the playlist ends before its URL
       {{"Kept", "http://tv.example.invalid/kept.ts", {}, "", ""},
        {"Only Tvg", "http://tv.example.invalid/tvg.ts", {}, "", "Only Tvg"}},
       {"line 2 \"Lost Entry\": no URL after its #EXTINF line",
        "line 5 \"http://tv.example.invalid/bare.ts\": a URL without an #EXTINF line (no name)",
        "line 6 \"Peer\": acestream: is not a kind of source the host opens",
        "line 8: neither a title nor a tvg-name",
        "line 12 \"Remote File\": a file:// URL without an absolute path", "line 15: binary data",
        "line 14 \"Broken\": no URL after its #EXTINF line",
        "line 16 \"Last\": no URL after its #EXTINF line"},
       {}},
      {"relative entries from a file",
       lists,
       "#EXTINF:-1,A\nstreams/a.ts\n#EXTINF:-1,B\n/srv/b.ts\n#EXTINF:-1,C\nfile:///srv/c.ts\n",
       {{"A", "/home/viewer/lists/streams/a.ts", {}, "", ""},
        {"B", "/srv/b.ts", {}, "", ""},
        {"C", "/srv/c.ts", {}, "", ""}},
       {},
       {}},
      {"relative entries from a URL",
       "http://127.0.0.1:8080/lists/tv.m3u?token=abc",
       "#EXTINF:-1,A\na.ts\n#EXTINF:-1,B\n/live/b.ts\n",
       {{"A", "http://127.0.0.1:8080/lists/a.ts", {}, "", ""},
        {"B", "http://127.0.0.1:8080/live/b.ts", {}, "", ""}},
       {},
       {}},
      {"a name longer than the channel table holds, cut between characters",
       lists,
       "#EXTINF:-1," + std::string(63, 'x') + "\xC3\xA9t\xC3\xA9\nhttp://h.invalid/long.ts\n",
       {{std::string(63, 'x'), "http://h.invalid/long.ts", {}, "", ""}},
       {},
       {"line 1 \"" + std::string(63, 'x') + "\xC3\xA9t\xC3\xA9\" is named \"" +
        std::string(63, 'x') + "\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Import result = ImportM3u(c.text, c.origin);
    // Stops here on a wrong count, since the loop below uses one index for both lists.
    ASSERT_EQ(result.channels.size(), c.channels.size());
    for (size_t i = 0; i < c.channels.size(); ++i) {
      const ImportedChannel& got = result.channels[i];
      const Expected& want = c.channels[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.source, want.source);
      EXPECT_EQ(got.groups, want.groups);
      EXPECT_EQ(got.tvgId, want.tvgId);
      EXPECT_EQ(got.tvgName, want.tvgName);
      EXPECT_EQ(got.video, want.video);
    }
    EXPECT_EQ(result.skipped, c.skipped);
    EXPECT_EQ(result.renamed, c.renamed);
    // Whatever the shape, the host reads what is written.
    std::vector<Channel> channels;
    std::string error;
    // The written text must pass the parser's own rules: a unique Id, a name of at most 64
    // characters and a source for each channel.
    ASSERT_TRUE(ParseChannelList(FormatChannelsIni(result, c.origin), channels, error)) << error;
    EXPECT_EQ(channels.size(), c.channels.size());
  }
}

TEST(ImportM3u, StopsAtTheChannelTablesRoom) {
  std::string text = "#EXTM3U\n";
  for (int i = 1; i <= 130; ++i)
    text += "#EXTINF:-1,Channel " + std::to_string(i) + "\nhttp://h.invalid/" + std::to_string(i) +
            ".ts\n";
  const Import result = ImportM3u(text, "/lists/tv.m3u");
  // The first 128 are kept in playlist order, and each one beyond them gets its own skipped
  // message instead of failing the import.
  EXPECT_EQ(result.channels.size(), 128u);
  EXPECT_EQ(result.channels.back().name, "Channel 128");
  EXPECT_EQ(result.skipped,
            (std::vector<std::string>{
                "line 258 \"Channel 129\": the host's channel table holds 128 channels",
                "line 260 \"Channel 130\": the host's channel table holds 128 channels"}));
}

TEST(ImportFormat, WritesChannelsAndFavouriteGroupsTheHostReads) {
  const Import result = ImportM3u(
      "#EXTM3U\n"
      "#EXTINF:-1 tvg-id=\"one.tv\" group-title=\"News\",One\nhttp://h.invalid/1.ts\n"
      "#EXTINF:-1 radio=\"true\" group-title=\"Radio;Music\",Two\nhttp://h.invalid/2.mp3\n"
      "#EXTINF:-1 group-title=\"News\",Three\nhttp://h.invalid/3.ts\n"
      "#EXTINF:-1,Four\nrelative/4.mpg\n",
      "/srv/lists/tv.m3u");
  const std::string ini = FormatChannelsIni(result, "/srv/lists/tv.m3u");
  // Searching for the whole block fixes the order of the keys and the defaults for those the
  // playlist does not give, such as AudioTrack=0 and Signal=100.
  EXPECT_NE(ini.find("[Channel1]\nId=1\nName=One\nSource=http://h.invalid/1.ts\nVideo=1\n"
                     "Audio=1\nAudioCodings=0\nAudioTrack=0\nSignal=100\nScrambled=0\n"
                     "TvgId=one.tv\n"),
            std::string::npos)
      << ini;
  // Groups become favourites in the order they first appear and list channel ids: News holds 1 and
  // 3, Two (id 2) stands under both Radio and Music, and Four, which has no group, stands in none.
  EXPECT_NE(ini.find("[Favorites]\nCount=3\n"
                     "[Favorite1]\nId=1\nName=News\nChannels=1,3\n"
                     "[Favorite2]\nId=2\nName=Radio\nChannels=2\n"
                     "[Favorite3]\nId=3\nName=Music\nChannels=2\n"),
            std::string::npos)
      << ini;

  // Loaded from a file elsewhere, the sources stay as written: URLs and
  // absolute paths are not taken from the list's folder.
  fixtures::TempFile file("imported.ini", ini);
  std::vector<Channel> channels;
  std::string error;
  ASSERT_TRUE(LoadChannelFile(file.path(), channels, error)) << error;
  ASSERT_EQ(channels.size(), 4u);
  EXPECT_EQ(channels[0].source, "http://h.invalid/1.ts");
  // The attribute radio="true" on Two becomes Video=0, while Audio stays 1.
  EXPECT_EQ(channels[1].video, 0);
  EXPECT_EQ(channels[1].audio, 1);
  // Made absolute at import from the playlist's folder, /srv/lists. Had it been written as
  // relative/4.mpg, loading would have put the temporary folder before it.
  EXPECT_EQ(channels[3].source, "/srv/lists/relative/4.mpg");
  EXPECT_EQ(channels[3].id, 4u);
}

TEST(ImportDvbv5, MakesADvbSourceForEachService) {
  const std::string text = std::string(fixtures::kDvbT) +
                           "[Channel One]\n"  // a second channel of a name: a dvb: source
                           "\tSERVICE_ID = 9\n\tVIDEO_PID = 9\n"  // finds only the first
                           "\tFREQUENCY = 530000000\n\tDELIVERY_SYSTEM = DVBT\n"
                           "[Weak]\n\tVIDEO_PID = 1\n\tFREQUENCY = 1\n";
  // ImportDvbv5 gets the text itself, but the file must exist too, because FindDvbChannel below
  // has only the source to go by and needs the file named in it.
  fixtures::TempFile conf("import.conf", text);
  Import result;
  std::string error;
  ASSERT_TRUE(ImportDvbv5(text, conf.path(), result, error)) << error;
  ASSERT_EQ(result.channels.size(), 3u);
  const std::string prefix = "dvb:" + conf.path() + "#";
  const struct {
    const char* name;
    bool video;
    std::vector<uint32_t> codings;  // one MPEG audio track per AUDIO_PID until tuned
    int serviceId;
  } want[] = {{"Channel One", true, {0, 0}, 4164},
              {"News 24", true, {0}, 4287},
              {"Radio Three", false, {0}, 6720}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const ImportedChannel& c = result.channels[i];
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.source, prefix + want[i].name);
    EXPECT_EQ(c.video, want[i].video);
    EXPECT_TRUE(c.audio);
    EXPECT_EQ(c.audioCodings, want[i].codings);
    EXPECT_TRUE(c.groups.empty());
    // The source names the service the tuner will find.
    DvbSpec spec;
    DvbChannel found;
    ASSERT_TRUE(FindDvbChannel(c.source.substr(4), spec, found, error)) << error;
    // Channel One must give 4164 and not the 9 of its namesake, which shows that a lookup by name
    // takes the first match.
    EXPECT_EQ(found.serviceId, want[i].serviceId);
  }
  EXPECT_EQ(result.skipped,
            (std::vector<std::string>{
                "line 47 \"Guide Data\": no VIDEO_PID or AUDIO_PID: neither TV nor radio",
                "line 53 \"Channel One\": a second channel of this name (its source finds the "
                "first)",
                "line 58 \"Weak\": no DELIVERY_SYSTEM"}));

  std::vector<Channel> channels;
  ASSERT_TRUE(ParseChannelList(FormatChannelsIni(result, conf.path()), channels, error)) << error;
  EXPECT_EQ(channels[2].source, prefix + "Radio Three");
  // Radio Three has an AUDIO_PID but no VIDEO_PID, and this survives the trip through the text as
  // Video=0.
  EXPECT_EQ(channels[2].video, 0);

  Import none;
  // Read back, dvb:/srv/odd#name.conf#News 24 would split at the first '#', into the file /srv/odd
  // and the channel "name.conf#News 24". The text is the same one that imported above, so the path
  // alone causes the refusal.
  EXPECT_FALSE(ImportDvbv5(text, "/srv/odd#name.conf", none, error));
  EXPECT_EQ(error,
            "/srv/odd#name.conf: a dvb: source cannot name a file whose path holds '#' or '?'");
  // A playlist is no channel file: its URL line is neither a header nor KEY = VALUE, so the reader
  // refuses the text and the import fails with it.
  EXPECT_FALSE(ImportDvbv5("#EXTM3U\n#EXTINF:-1,A\nhttp://h.invalid/a\n", "/a.conf", none, error));
}

TEST(ImportDvbv5, ARelativeDvbSourceLiesBesideTheChannelList) {
  // The test writes no dvb-t.conf, so loading the list must not depend on the channel file being
  // there.
  fixtures::TempFile list("relative.ini",
                          "[Channels]\nCount=1\n[Channel1]\nId=1\nName=A\n"
                          "Source=dvb:dvb-t.conf?adapter=1#Channel One\n");
  std::vector<Channel> channels;
  std::string error;
  ASSERT_TRUE(LoadChannelFile(list.path(), channels, error)) << error;
  const std::string folder = list.path().substr(0, list.path().find_last_of('/'));
  // The folder goes between dvb: and the file name, not before the whole source as for a media
  // file; the options and the channel name stay untouched.
  EXPECT_EQ(channels[0].source, "dvb:" + folder + "/dvb-t.conf?adapter=1#Channel One");
}

TEST(Import, TellsAPlaylistFromAChannelFile) {
  EXPECT_TRUE(LooksLikeM3u("#EXTM3U\n"));
  // A byte-order mark and an empty line may come first, and an #EXTINF line is enough without
  // #EXTM3U.
  EXPECT_TRUE(LooksLikeM3u("\xEF\xBB\xBF\r\n#EXTINF:-1,A\r\nhttp://h.invalid/a\r\n"));
  // This fixture opens with a # comment, so a leading '#' alone must not count as a playlist.
  EXPECT_FALSE(LooksLikeM3u(fixtures::kDvbT));
  EXPECT_FALSE(LooksLikeM3u(fixtures::kDvbC));
  EXPECT_FALSE(LooksLikeM3u("http://h.invalid/a.ts\n"));
  EXPECT_FALSE(LooksLikeM3u(""));
}

}  // namespace
}  // namespace dvbcore
