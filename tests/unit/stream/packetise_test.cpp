// The elementary-stream packetiser over RTP and over plain UDP.
#include "stream/packetise.h"

#include <gtest/gtest.h>

#include "fakes/saved_state.h"
#include "stream/pes.h"
#include "stream/stream_state.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Capture;
using streamtest::Join;
using streamtest::PackHeader;
using streamtest::Pes;
using streamtest::Unit;

namespace {

class PacketiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Reset();
    savedLimit_ = DatagramLimit.Load();
    DatagramLimit.Store(1400);
    LastAudioScr.Store(0);
    LastVideoScr.Store(0);
    LastTemporalReference.Store(0);
    LastPictureType.Store(1);
    LastVectorCodes.Store(0);
  }
  void TearDown() override {
    DatagramLimit.Store(savedLimit_);
    Settings.Reset();
  }
  std::vector<Unit> Run(const std::vector<uint8_t>& pack, uint64_t scr) {
    Capture capture;
    PacketiseEs(pack.data(), pack.size(), scr);
    return capture.units();
  }
  // A PES whose payload is given.
  static std::vector<uint8_t> PesWith(uint8_t id, const std::vector<uint8_t>& payload) {
    auto pes = Pes(id, 0);
    pes.insert(pes.end(), payload.begin(), payload.end());
    pes_set_packet_length(pes.data(), static_cast<uint32_t>(pes.size() - 6));
    return pes;
  }
  // The same with a PTS, or without one (PTS_DTS_flags 00, no header data).
  static std::vector<uint8_t> PesWithPts(uint8_t id, int64_t pts,
                                         const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, id, 0, 0, 0x81, 0x00, 0x00};
    if (pts >= 0) {
      const uint64_t t = static_cast<uint64_t>(pts);
      pes[7] = 0x80;  // PTS only
      pes[8] = 5;
      pes.push_back(static_cast<uint8_t>(0x21 | ((t >> 29) & 0x0E)));  // '0010' PTS 32..30 marker
      pes.push_back(static_cast<uint8_t>(t >> 22));                    // PTS 29..22
      pes.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));     // PTS 21..15 marker
      pes.push_back(static_cast<uint8_t>(t >> 7));                     // PTS 14..7
      pes.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));      // PTS 6..0 marker
    }
    pes.insert(pes.end(), payload.begin(), payload.end());
    pes_set_packet_length(pes.data(), static_cast<uint32_t>(pes.size() - 6));
    return pes;
  }

  uint32_t savedLimit_ = 0;
  fakehost::SavedState saved_;
};

TEST_F(PacketiseTest, AudioOverRtpInQuarters) {
  Settings.mcProto.Store(1);
  struct Case {
    size_t payload;
    std::vector<size_t> pieces;
  } cases[] = {{1000, {250, 250, 250, 250}}, {1001, {250, 250, 250, 250, 1}}, {3, {1, 1, 1}}};
  for (const Case& c : cases) {
    LastAudioScr.Store(1000);
    auto units = Run(Join(PackHeader(4600, 15000), Pes(0xC0, c.payload)), 4600);
    ASSERT_EQ(units.size(), c.pieces.size()) << c.payload;
    size_t offset = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const Unit& u = units[i];
      ASSERT_EQ(u.bytes.size(), 4 + c.pieces[i]);
      EXPECT_EQ(std::vector<uint8_t>(u.bytes.begin(), u.bytes.begin() + 4),
                std::vector<uint8_t>(4, 0));
      EXPECT_EQ(u.bytes[4], static_cast<uint8_t>(offset));  // payload counts 0, 1, 2, ...
      offset += c.pieces[i];
      EXPECT_EQ(u.marker, i == 0 ? 1u : 0u);
      EXPECT_EQ(u.payloadType, 14);
      EXPECT_TRUE(u.flush);
      EXPECT_EQ(u.session, 0u);
    }
  }
}

TEST_F(PacketiseTest, AudioOverUdpInFifthsOnAVersion5Host) {
  HostIsV5.Store(1);
  const auto header = PackHeader(9000, 15000);
  const auto pes = Pes(0xC0, 1000);
  auto units = Run(Join(header, pes), 9000);
  ASSERT_EQ(units.size(), 5u);
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& b = units[i].bytes;
    // The pack's own header, then a PES header: as received first, 9 bytes later.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 14), header);
    const size_t h = i == 0 ? 14 : 9;
    ASSERT_EQ(b.size(), 14 + h + 200);
    const uint8_t* p = b.data() + 14;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(pes.begin(), pes.begin() + 4));
    EXPECT_EQ(pes_header_data_length(p), i == 0 ? 5u : 0u);
    EXPECT_EQ(p[7], i == 0 ? 0x80 : 0x00);
    EXPECT_EQ(pes_packet_length(p), 3 + pes_header_data_length(p) + 200);
    EXPECT_EQ(b[14 + h], static_cast<uint8_t>(200 * i));
    EXPECT_EQ(units[i].flush, i == 4);
    EXPECT_EQ(units[i].session, 0u);
  }
}

TEST_F(PacketiseTest, PrivateStreamSubStreamHeader) {
  struct Case {
    uint8_t first;
    bool inFirstPiece;
  } cases[] = {{0x80, false}, {0x0B, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(2000, 0x55);
    payload[0] = c.first;
    auto units = Run(Join(PackHeader(9000, 15000), PesWith(0xBD, payload)), 9000);
    // 1284 + 716: with its 32 bytes of headers a small pack fills at most
    // the 1316 bytes of a datagram.
    ASSERT_EQ(units.size(), 2u);
    for (size_t i = 0; i < units.size(); ++i) {
      const auto& b = units[i].bytes;
      const size_t h = i == 0 ? 14 : 9;
      const uint8_t* after = b.data() + 14 + h;
      const bool has = after[0] == 0x80 && after[1] == 0x02 && after[2] == 0x00 && after[3] == 0x01;
      const bool expected = i == 0 ? c.inFirstPiece : true;
      EXPECT_EQ(has, expected) << std::hex << int(c.first) << " piece " << i;
      const size_t piece = i == 0 ? 1284 : 716;
      EXPECT_EQ(b.size(), 14 + h + (expected ? 4 : 0) + piece);
      EXPECT_EQ(pes_packet_length(b.data() + 14),
                3 + pes_header_data_length(b.data() + 14) + piece + (expected ? 4 : 0));
    }
  }
}

// Video payload with start codes (00 00 01 code) at the given offsets.
std::vector<uint8_t> VideoPayload(size_t n,
                                  std::initializer_list<std::pair<size_t, uint8_t>> codes) {
  std::vector<uint8_t> v(n, 0x11);
  for (auto [at, code] : codes) {
    v[at] = 0;
    v[at + 1] = 0;
    v[at + 2] = 1;
    v[at + 3] = code;
  }
  return v;
}

TEST_F(PacketiseTest, VideoPiecesEndAtThePreferredStartCode) {
  Settings.mcProto.Store(1);
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    size_t firstPiece;
  } cases[] = {
      {"sequence header wins",
       VideoPayload(3000, {{300, 0x01}, {500, 0x00}, {700, 0xB8}, {600, 0xB3}, {1200, 0x05}}), 600},
      {"group before picture", VideoPayload(3000, {{500, 0x00}, {700, 0xB8}, {900, 0x00}}), 700},
      {"last picture", VideoPayload(3000, {{500, 0x00}, {900, 0x00}, {1000, 0x02}}), 900},
      {"slice before other", VideoPayload(3000, {{800, 0x01}, {1100, 0xB5}}), 800},
      {"other code", VideoPayload(3000, {{1100, 0xB5}}), 1100},
      {"offset 1296 is the last looked at", VideoPayload(3000, {{1296, 0xB3}}), 1296},
      {"offset 1297 is not", VideoPayload(3000, {{1297, 0xB3}}), 1300},
      {"offset 0 never chosen", VideoPayload(3000, {{0, 0xB3}}), 1300},
  };
  for (const Case& c : cases) {
    auto units = Run(Join(PackHeader(9000, 15000), PesWith(0xE0, c.payload)), 9000);
    ASSERT_GE(units.size(), 2u) << c.what;
    EXPECT_EQ(units[0].bytes.size(), 4 + c.firstPiece) << c.what;
    size_t total = 0;
    for (const Unit& u : units) {
      total += u.bytes.size() - 4;
      EXPECT_EQ(u.session, 1u);
      EXPECT_EQ(u.payloadType, 32);
    }
    EXPECT_EQ(total, 3000u) << c.what;
    // Marker on the last piece only.
    for (size_t i = 0; i < units.size(); ++i)
      EXPECT_EQ(units[i].marker, i + 1 == units.size() ? 1u : 0u) << c.what << " " << i;
  }
  // A PES that fits into one piece goes out with the marker clear.
  auto units = Run(Join(PackHeader(9000, 15000), PesWith(0xE0, VideoPayload(500, {}))), 9000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].marker, 0u);
}

// Over UDP the PTS and DTS go on the small pack that holds the picture
// start they belong to; no datagram is larger than 1316 bytes; pieces are
// gathered into datagrams while they fit.
TEST_F(PacketiseTest, VideoOverUdpTimesThePieceWithThePicture) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    std::vector<size_t> pieces;
    size_t timed;  // the piece with the PES header as received
  } cases[] = {
      // The end of the last picture, then a sequence header, a group and the
      // picture the PTS belongs to.
      {"picture after a sequence header",
       VideoPayload(3000, {{900, 0xB3}, {1000, 0xB8}, {1010, 0x00}, {1100, 0x01}}),
       {900, 100, 10, 90, 1284, 616},
       3},
      {"picture in the first piece",
       VideoPayload(2000, {{0, 0x00}, {100, 0x01}}),
       {100, 1284, 616},
       0},
      // No cut point: the piece ends inside the picture start code, so it
      // ends just before it instead.
      {"start code not split", VideoPayload(2000, {{1282, 0x00}}), {1282, 718}, 1},
      {"no picture: the first piece", VideoPayload(2000, {}), {1284, 716}, 0},
  };
  for (const Case& c : cases) {
    const auto header = PackHeader(9000, 15000);
    const auto pes = PesWith(0xE0, c.payload);  // PTS only, 5 bytes
    auto units = Run(Join(header, pes), 9000);
    ASSERT_EQ(units.size(), c.pieces.size()) << c.what;
    size_t datagram = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const auto& b = units[i].bytes;
      const uint8_t* p = b.data() + 14;
      const size_t h = i == c.timed ? 14 : 9;
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 14), header) << c.what;
      EXPECT_EQ(pes_header_data_length(p), i == c.timed ? 5u : 0u) << c.what << " " << i;
      EXPECT_EQ(p[7], i == c.timed ? 0x80 : 0x00) << c.what << " " << i;
      if (i == c.timed) {  // the header as received, but for PES_packet_length
        EXPECT_EQ(std::vector<uint8_t>(p + 6, p + 14),
                  std::vector<uint8_t>(pes.begin() + 6, pes.begin() + 14));
      }
      ASSERT_EQ(b.size(), 14 + h + c.pieces[i]) << c.what << " " << i;
      EXPECT_EQ(pes_packet_length(p), 3 + (h - 9) + c.pieces[i]);
      datagram += b.size();
      EXPECT_LE(datagram, 1316u) << c.what;
      if (units[i].flush) datagram = 0;
    }
    EXPECT_TRUE(units.back().flush);
  }
  // Audio pieces go together while they fit: 228-byte small packs, five of
  // them in one datagram; of 400 bytes, three in one and two in the next.
  for (size_t payload : {1000u, 2000u}) {
    HostIsV5.Store(1);
    auto units = Run(Join(PackHeader(9000, 15000), Pes(0xC0, payload)), 9000);
    ASSERT_EQ(units.size(), 5u);
    size_t datagram = 0;
    std::vector<bool> flushes;
    for (const Unit& u : units) {
      datagram += u.bytes.size();
      EXPECT_LE(datagram, 1316u);
      if (u.flush) datagram = 0;
      flushes.push_back(u.flush);
    }
    EXPECT_EQ(flushes, payload == 1000 ? std::vector<bool>({false, false, false, false, true})
                                       : std::vector<bool>({false, false, true, false, true}));
  }
}

TEST_F(PacketiseTest, VideoHeaders) {
  Settings.mcProto.Store(1);
  // Piece 1: sequence header; piece 2: P picture TR 73, FFV 1, FFC 7, followed
  // by a picture start code; piece 3: B picture with bytes 7-8 04 C8.
  std::vector<uint8_t> payload = VideoPayload(1300 * 3, {{0, 0xB3}, {1300, 0x00}, {2600, 0x00}});
  const uint8_t p[] = {0x00, 0x00, 0x01, 0x00, 0x12, 0x50, 0x00, 0x07, 0x80};
  std::copy(std::begin(p), std::end(p), payload.begin() + 1300);
  const uint8_t b[] = {0x00, 0x00, 0x01, 0x00, 0x12, 0x58, 0x00, 0x04, 0xC8};
  std::copy(std::begin(b), std::end(b), payload.begin() + 2600);
  auto units = Run(Join(PackHeader(9000, 15000), PesWith(0xE0, payload)), 9000);
  ASSERT_EQ(units.size(), 3u);
  auto head = [&](size_t i) {
    return std::vector<uint8_t>(units[i].bytes.begin(), units[i].bytes.begin() + 4);
  };
  EXPECT_EQ(head(0), (std::vector<uint8_t>{0x00, 0x00, 0x28, 0x00}));  // S, E, type 0
  EXPECT_EQ(head(1), (std::vector<uint8_t>{0x00, 0x49, 0xDA, 0x0F}));  // AN N B E, P
  EXPECT_EQ(head(2)[3], 0x99);
  EXPECT_EQ(head(2)[2], 0xD3);  // AN N B, B picture, nothing follows
  // Without a following picture start code the P header has E clear.
  auto single = VideoPayload(1300 * 2, {});
  std::copy(std::begin(p), std::end(p), single.begin());
  units = Run(Join(PackHeader(9000, 15000), PesWith(0xE0, single)), 9000);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(head(0), (std::vector<uint8_t>{0x00, 0x49, 0xD2, 0x0F}));
}

TEST_F(PacketiseTest, NothingForUnusablePacks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
  } cases[] = {
      {"padding only", Join(PackHeader(0, 1), {0x00, 0x00, 0x01, 0xBE, 0x00, 0x02, 0xFF, 0xFF})},
      {"unknown stream", Join(PackHeader(0, 1), Pes(0xBA, 10))},
      {"no payload", Join(PackHeader(0, 1), Pes(0xC0, 0))},
      {"header data past the end",
       Join(PackHeader(0, 1), {0x00, 0x00, 0x01, 0xE0, 0x01, 0x00, 0x81, 0x80, 0x20})},
  };
  for (int proto = 0; proto <= 1; ++proto) {
    Settings.mcProto.Store(proto);
    for (const Case& c : cases) {
      std::unique_ptr<uint8_t[]> block(new uint8_t[c.pack.size()]);
      std::memcpy(block.get(), c.pack.data(), c.pack.size());
      Capture capture;
      PacketiseEs(block.get(), c.pack.size(), 0);
      EXPECT_TRUE(capture.units().empty()) << c.what << " proto " << proto;
    }
  }
}

TEST_F(PacketiseTest, PayloadPastThePackIsCutToTheBytesPresent) {
  Settings.mcProto.Store(1);
  const auto pack = Join(PackHeader(9000, 15000), Pes(0xC0, 400, 5, 4000));
  std::unique_ptr<uint8_t[]> block(new uint8_t[pack.size()]);
  std::memcpy(block.get(), pack.data(), pack.size());
  Capture capture;
  PacketiseEs(block.get(), pack.size(), 9000);
  size_t total = 0;
  for (const Unit& u : capture.units()) total += u.bytes.size() - 4;
  EXPECT_EQ(total, 400u);
}

}  // namespace

namespace {

// Bytes of `n` filled with `fill`, starting with `head`.
std::vector<uint8_t> Frame(std::vector<uint8_t> head, size_t n, uint8_t fill) {
  head.resize(n, fill);
  return head;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

// MPEG-1 Layer II, 192 kbit/s, 48 kHz, no padding: FF FD A4 04, a frame of
// 576 bytes that plays 1152 samples, 2160 ticks at 90 kHz.
const std::vector<uint8_t> kMp2Header = {0xFF, 0xFD, 0xA4, 0x04};

TEST_F(PacketiseTest, AudioTimestampIsThePtsOfTheFirstFrameStartingInThePiece) {
  Settings.mcProto.Store(1);
  const auto f1 = Frame(kMp2Header, 576, 0x21), f2 = Frame(kMp2Header, 576, 0x22),
             f3 = Frame(kMp2Header, 576, 0x23), f4 = Frame(kMp2Header, 576, 0x24);
  // PES 1 (PTS 9000, which belongs to f1 at offset 100): 100 bytes of an
  // earlier frame, f1, f2, the first 148 bytes of f3; 4 pieces of 350 bytes.
  const auto first = Cat({std::vector<uint8_t>(100, 0x11), f1, f2, Slice(f3, 0, 148)});
  auto units = Run(Join(PackHeader(4000, 15000), PesWithPts(0xC0, 9000, first)), 4000);
  ASSERT_EQ(units.size(), 4u);
  const uint32_t expected1[] = {
      9000,   // [0, 350): f1 starts at 100
      11160,  // [350, 700): f2 starts at 676
      11160,  // [700, 1050): inside f2
      13320,  // [1050, 1400): f3 starts at 1252
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(units[i].clock.timestamp, expected1[i]) << i;
    EXPECT_EQ(units[i].clock.reference, 4000u);
    EXPECT_EQ(units[i].clock.rate, 90000u);
  }
  // PES 2 without a PTS: the rest of f3 (428 bytes), f4; pieces of 251.
  const auto second = Cat({Slice(f3, 148, 576), f4});
  units = Run(Join(PackHeader(6000, 15000), PesWithPts(0xC0, -1, second)), 6000);
  ASSERT_EQ(units.size(), 4u);
  const uint32_t expected2[] = {13320, 15480, 15480, 15480};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(units[i].clock.timestamp, expected2[i]) << i;
}

TEST_F(PacketiseTest, VideoTimestampIsThePtsOfThePictureFromItsFirstPiece) {
  Settings.mcProto.Store(1);
  // The first PES opens a picture (PTS 40000) at offset 0.
  auto units =
      Run(Join(PackHeader(30000, 15000), PesWithPts(0xE0, 40000, VideoPayload(2000, {{0, 0x00}}))),
          30000);
  ASSERT_EQ(units.size(), 2u);
  for (const Unit& u : units) EXPECT_EQ(u.clock.timestamp, 40000u);
  // The next ends that picture in 200 bytes, then opens one with PTS 43600:
  // the piece cut before its start code keeps the earlier picture's time.
  units = Run(
      Join(PackHeader(33600, 15000), PesWithPts(0xE0, 43600, VideoPayload(2000, {{200, 0x00}}))),
      33600);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].bytes.size(), 4u + 200);
  EXPECT_EQ(units[0].clock.timestamp, 40000u);
  EXPECT_EQ(units[1].clock.timestamp, 43600u);
  EXPECT_EQ(units[2].clock.timestamp, 43600u);
  for (const Unit& u : units) EXPECT_EQ(u.clock.reference, 33600u);
  // A PES without a PTS continues the picture.
  units = Run(Join(PackHeader(34000, 15000), PesWithPts(0xE0, -1, VideoPayload(900, {}))), 34000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].clock.timestamp, 43600u);
  // After a channel change (the clock set back) with no picture yet, the
  // pack clock stands in until the first PTS.
  LastVideoScr.Store(0);
  units = Run(Join(PackHeader(777, 15000), PesWithPts(0xE0, -1, VideoPayload(900, {}))), 777);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].clock.timestamp, 777u);
}

// AC-3, 48 kHz: 0B 77, CRC, fscod 0 and frmsizecod 20 (192 kbit/s, 768
// bytes) or 30 (448 kbit/s, 1792 bytes); 1536 samples, 2880 ticks.
std::vector<uint8_t> Ac3(uint8_t frmsizecod, size_t bytes, uint8_t fill) {
  return Frame({0x0B, 0x77, 0x12, 0x34, frmsizecod}, bytes, fill);
}
// DVD sub-stream header: AC-3 stream 0, frames, first access unit.
const std::vector<uint8_t> kSubStream = {0x80, 0x02, 0x00, 0x01};

TEST_F(PacketiseTest, Ac3OverRtpCarriesWholeFramesWithTheirTimes) {
  Settings.mcProto.Store(1);
  const auto a = Ac3(20, 768, 0xA1), b = Ac3(20, 768, 0xB2), c = Ac3(20, 768, 0xC3);
  // PES 1 (PTS 90000): a, and the first 500 bytes of b. PES 2 (PTS 95760,
  // which belongs to c, the first frame that starts in it): the rest of b, c.
  auto units = Run(Join(PackHeader(80000, 15000),
                        PesWithPts(0xBD, 90000, Cat({kSubStream, a, Slice(b, 0, 500)}))),
                   80000);
  auto more = Run(Join(PackHeader(81000, 15000),
                       PesWithPts(0xBD, 95760, Cat({kSubStream, Slice(b, 500, 768), c}))),
                  81000);
  units.insert(units.end(), more.begin(), more.end());
  ASSERT_EQ(units.size(), 3u);
  const std::vector<uint8_t>* frames[] = {&a, &b, &c};
  const uint32_t times[] = {90000 * 8 / 15, 92880 * 8 / 15, 95760 * 8 / 15};  // at 48 kHz
  // b leaves with the second pack.
  const uint32_t references[] = {80000 * 8 / 15, 81000 * 8 / 15, 81000 * 8 / 15};
  for (size_t i = 0; i < 3; ++i) {
    const Unit& u = units[i];
    EXPECT_EQ(Slice(u.bytes, 0, 2), (std::vector<uint8_t>{0x00, 0x01})) << i;  // FT 0, NF 1
    EXPECT_EQ(Slice(u.bytes, 2, u.bytes.size()), *frames[i]) << i;
    EXPECT_EQ(u.payloadType, 96);
    EXPECT_EQ(u.marker, 1u);
    EXPECT_EQ(u.session, 0u);
    EXPECT_TRUE(u.flush);
    EXPECT_EQ(u.clock.rate, 48000u);
    EXPECT_EQ(u.clock.timestamp, times[i]) << i;
    EXPECT_EQ(u.clock.reference, references[i]) << i;
  }
}

TEST_F(PacketiseTest, Ac3FramesOverThePieceSizeGoInFragments) {
  Settings.mcProto.Store(1);
  struct Case {
    uint32_t limit;
    size_t first;
    uint8_t firstType;  // 1: the first fragment holds at least 5/8 of the frame
  } cases[] = {{1400, 1300, 1}, {1100, 1000, 2}};
  for (const Case& k : cases) {
    DatagramLimit.Store(k.limit);
    LastAudioScr.Store(0);  // a fresh stream
    const auto frame = Ac3(30, 1792, 0x5A);
    // Bytes before the first sync word are not carried; no sub-stream header.
    auto units =
        Run(Join(PackHeader(1000, 15000), PesWithPts(0xBD, 3000, Cat({{0x01, 0x02, 0x03}, frame}))),
            1000);
    ASSERT_EQ(units.size(), 2u) << k.limit;
    EXPECT_EQ(Slice(units[0].bytes, 0, 2), (std::vector<uint8_t>{k.firstType, 2}));
    EXPECT_EQ(Slice(units[1].bytes, 0, 2), (std::vector<uint8_t>{0x03, 2}));
    EXPECT_EQ(Cat({Slice(units[0].bytes, 2, units[0].bytes.size()),
                   Slice(units[1].bytes, 2, units[1].bytes.size())}),
              frame);
    EXPECT_EQ(units[0].bytes.size(), 2 + k.first);
    EXPECT_EQ(units[0].marker, 0u);
    EXPECT_EQ(units[1].marker, 1u);  // the last fragment
    EXPECT_EQ(units[0].clock.timestamp, 1600u);
    EXPECT_EQ(units[1].clock.timestamp, 1600u);
  }
}

TEST_F(PacketiseTest, PrivateStreamWithoutAc3SendsNothingOverRtp) {
  Settings.mcProto.Store(1);
  // No sync word, and a sync word whose frame size code is out of range.
  for (const auto& payload : {std::vector<uint8_t>(1500, 0x55),
                              Cat({kSubStream, Frame({0x0B, 0x77, 0, 0, 0x3F}, 900, 0x55)})}) {
    LastAudioScr.Store(0);
    auto units = Run(Join(PackHeader(1000, 15000), PesWithPts(0xBD, 3000, payload)), 1000);
    EXPECT_TRUE(units.empty());
  }
}

}  // namespace
