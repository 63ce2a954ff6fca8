// The start of an HTTP stream: a head pack with the system header, the
// program stream map of the codecs found and padding, then the first pack
// with every byte as it came.
#include "http/stream_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes/saved_state.h"
#include "stream/codec.h"
#include "stream/ps.h"
#include "stream/remux.h"
#include "unit/stream/stream_fixtures.h"

namespace nimbus {
namespace {

// What every stream's system header reads.
const std::vector<uint8_t> kSystemHeader = {
    0x00, 0x00, 0x01, 0xBB,  // system_header_start_code
    0x00, 0x0F,              // header_length: 6 + 3 streams of 3
    0xFF, 0xFF, 0xFF,        // m, rate_bound 0x3FFFFF, m
    0x04,                    // audio_bound 1, fixed_flag 0, CSPS_flag 0
    0x21,                    // audio lock 0, video lock 0, m, video_bound 1
    0x7F,                    // packet_rate_restriction_flag 0, reserved
    0xB9, 0xE4, 0xB0,        // all video: '11', scale 1, 1200 KiB
    0xB8, 0xC0, 0x20,        // all audio: '11', scale 0, 32 x 128 bytes
    0xBD, 0xE0, 0x3A,        // private stream 1: '11', scale 1, 58 KiB
};

// The map and padding while no codec is known (tables version 2).
const std::vector<uint8_t> kEmptyMap = {
    0x00, 0x00, 0x01, 0xBC,  // map_stream_id
    0x00, 0x0A,              // program_stream_map_length 10
    0xA2,                    // current_next 1, single_extension 0, reserved, version 2
    0xFF,                    // reserved, marker
    0x00, 0x00,              // program_stream_info_length 0
    0x00, 0x00,              // elementary_stream_map_length 0: no stream named
    0x0F, 0x45, 0xAE, 0xD0,  // CRC_32
    0x00, 0x00, 0x01, 0xBE,  // padding stream
    0x00, 0x0A,              // PES_packet_length 10: the head pack is 67 bytes
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // padding_byte x 10
};

// Head() with the tables at version 2 and no codec known.
class StreamHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildCrcTable();
    PsiVersion.Store(2);
    ForgetCodecs();
  }
  void TearDown() override { ForgetCodecs(); }
  fakehost::SavedState saved_;
};

// Runs WriteStreamHead before `pack`; returns the bytes of the stream's start.
std::vector<uint8_t> Head(const std::vector<uint8_t>& pack) {
  std::vector<uint8_t> room(kStreamHeadPackSize + pack.size(), 0xEE);
  if (!pack.empty()) std::memcpy(room.data() + kStreamHeadPackSize, pack.data(), pack.size());
  const size_t at = WriteStreamHead(room.data(), pack.size());
  EXPECT_TRUE(at == 0 || at == kStreamHeadPackSize) << at;
  return std::vector<uint8_t>(room.begin() + static_cast<long>(at), room.end());
}

// The head pack: the first pack's header without its stuffing, an SCR the
// head's 67 bytes earlier at the pack's mux rate, the system header, the map
// and padding; then the first pack, every byte as it came.
TEST_F(StreamHeadTest, HeadPackGoesBeforeTheFirstPack) {
  using streamtest::Join;
  using streamtest::PackHeader;
  using streamtest::Pes;
  struct Case {
    const char* name;
    std::vector<uint8_t> pack;
    std::vector<uint8_t> head;  // its pack header
  };
  const Case cases[] = {
      // 67 bytes at 25200 x 50 bytes/s: 4.8 ticks, rounded up.
      {"no stuffing", Join(PackHeader(0x1234567, 25200), Pes(0xE0, 40)),
       PackHeader(0x1234567 - 5, 25200)},
      {"3 stuffing bytes, across the wrap", Join(PackHeader(1, 25200, 3), Pes(0xC0, 10)),
       PackHeader(0x1FFFFFFFC, 25200)},
      // The least mux rate, 50 bytes/s: 1.34 s.
      {"7 stuffing bytes", Join(PackHeader(180000, 1, 7), Pes(0xBD, 4)), PackHeader(59400, 1)},
      {"pack header only", PackHeader(90000, 25200), PackHeader(90000 - 5, 25200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Head(c.pack), Join(Join(Join(c.head, kSystemHeader), kEmptyMap), c.pack));
  }
}

// The map names the streams whose codec was found, on their stream ids; the
// padding keeps the head pack at its one size.
TEST_F(StreamHeadTest, MapNamesTheCodecsFound) {
  struct Case {
    const char* name;
    Codec video, audio;
    uint8_t videoId, audioId;
    std::vector<uint8_t> mapAndPadding;
  };
  // clang-format off
  const Case cases[] = {
      {"H.264 on E2, AAC on C0", Codec::kH264, Codec::kAacAdts, 0xE2, 0xC0,
       {
           0x00, 0x00, 0x01, 0xBC,  // map_stream_id
           0x00, 0x12,              // program_stream_map_length 18
           0xA2, 0xFF,              // current, version 2; reserved, marker
           0x00, 0x00,              // program_stream_info_length 0
           0x00, 0x08,              // elementary_stream_map_length: two entries
           0x1B, 0xE2, 0x00, 0x00,  // H.264 on stream 0xE2, no descriptors
           0x0F, 0xC0, 0x00, 0x00,  // AAC in ADTS on stream 0xC0
           0xEE, 0x27, 0xFC, 0x2F,  // CRC_32
           0x00, 0x00, 0x01, 0xBE,  // padding stream
           0x00, 0x02,              // PES_packet_length 2
           0xFF, 0xFF,              // padding_byte x 2
       }},
      {"AC-3 alone in private stream 1", Codec::kUnknown, Codec::kAc3, 0xE0, 0xBD,
       {
           0x00, 0x00, 0x01, 0xBC,  // map_stream_id
           0x00, 0x0E,              // program_stream_map_length 14
           0xA2, 0xFF,              // current, version 2; reserved, marker
           0x00, 0x00,              // program_stream_info_length 0
           0x00, 0x04,              // elementary_stream_map_length: one entry
           0x81, 0xBD, 0x00, 0x00,  // AC-3 (ATSC stream type) in private stream 1
           0x3A, 0xEB, 0x7C, 0x62,  // CRC_32
           0x00, 0x00, 0x01, 0xBE,              // padding stream
           0x00, 0x06,                          // PES_packet_length 6
           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // padding_byte x 6
       }},
  };
  // clang-format on
  const std::vector<uint8_t> pack =
      streamtest::Join(streamtest::PackHeader(90000, 25200), streamtest::Pes(0xE0, 10));
  const size_t mapAt = kPsPackHeaderMin + kStreamSystemHeaderSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCodec.Store(static_cast<uint8_t>(c.video));
    AudioCodec.Store(static_cast<uint8_t>(c.audio));
    VideoStreamId.Store(c.videoId);
    AudioStreamId.Store(c.audioId);
    const std::vector<uint8_t> got = Head(pack);
    ASSERT_EQ(got.size(), kStreamHeadPackSize + pack.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + mapAt, got.begin() + kStreamHeadPackSize),
              c.mapAndPadding);
    // The CRC is the one every PSI section uses.
    const uint8_t* map = got.data() + mapAt;
    const size_t crcAt = 6 + ps_map_length(map) - 4;
    const uint8_t* crc = map + crcAt;
    EXPECT_EQ(Crc32(map, crcAt),
              (uint32_t{crc[0]} << 24) | (uint32_t{crc[1]} << 16) | (crc[2] << 8) | crc[3]);
  }
}

TEST_F(StreamHeadTest, FieldsReadBackByTheAccessors) {
  const std::vector<uint8_t> got = Head(streamtest::PackHeader(0, 25200));
  ASSERT_EQ(got.size(), kStreamHeadPackSize + kPsPackHeaderMin);
  const uint8_t* h = got.data() + kPsPackHeaderMin;
  ASSERT_TRUE(ps_is_system_header(h, kStreamSystemHeaderSize));
  EXPECT_EQ(ps_system_header_length(h), kStreamSystemHeaderSize - 6);
  EXPECT_EQ(ps_rate_bound(h), 0x3FFFFFu);
  EXPECT_EQ(ps_audio_bound(h), 1u);
  EXPECT_EQ(ps_video_bound(h), 1u);
  EXPECT_FALSE(ps_fixed_flag(h) || ps_csps_flag(h) || ps_system_audio_lock_flag(h) ||
               ps_system_video_lock_flag(h) || ps_packet_rate_restriction_flag(h));
  const struct {
    uint8_t id;
    uint32_t scale, size;
  } streams[] = {{0xB9, 1, 1200}, {0xB8, 0, 32}, {0xBD, 1, 58}};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* e = ps_system_stream(h, i);
    EXPECT_EQ(ps_stream_bound_id(e), streams[i].id);
    EXPECT_EQ(e[1] >> 6, 3);  // '11'
    EXPECT_EQ(ps_p_std_buffer_bound_scale(e), streams[i].scale);
    EXPECT_EQ(ps_p_std_buffer_size_bound(e), streams[i].size);
  }
}

// A pack that has a system header already, or bytes that are no pack
// header this relayer reads, go out as they came.
TEST_F(StreamHeadTest, LeftAsItWas) {
  using streamtest::Join;
  const std::vector<uint8_t> withOwn =
      Join(Join(streamtest::PackHeader(0, 25200), kSystemHeader), streamtest::Pes(0xE0, 8));
  std::vector<uint8_t> stuffingPastEnd = streamtest::PackHeader(0, 25200, 5);
  stuffingPastEnd.resize(16);
  const std::vector<uint8_t> cases[] = {
      withOwn, stuffingPastEnd, streamtest::Pes(0xE0, 20), {0x00, 0x00, 0x01}, {},
  };
  for (const std::vector<uint8_t>& pack : cases) EXPECT_EQ(Head(pack), pack);
}

}  // namespace
}  // namespace nimbus
