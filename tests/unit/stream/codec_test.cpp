// Finding each stream's codec from its bytes: start codes and NAL headers,
// audio frame headers two in a row, across PES and pack boundaries, and
// malformed headers that find nothing and read nothing outside.
#include "stream/codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/saved_state.h"
#include "stream/ps.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Join;
using streamtest::PackHeader;

namespace {

using Bytes = std::vector<uint8_t>;

// n bytes of filler that hold no start code and no sync word.
Bytes Filler(size_t n) {
  return Bytes(n, 0x55);
}

// Scans the chunks in turn; the last codec found.
Codec Video(const std::vector<Bytes>& chunks) {
  CodecScan scan;
  Codec c = Codec::kUnknown;
  for (const Bytes& b : chunks) {
    // A copy of the exact size, so a read past it is caught by the sanitizers.
    std::vector<uint8_t> exact(b);
    const Codec found = ScanVideo(scan, exact.data(), exact.size());
    if (found != Codec::kUnknown) c = found;
  }
  return c;
}
Codec Audio(const std::vector<Bytes>& chunks) {
  CodecScan scan;
  Codec c = Codec::kUnknown;
  for (const Bytes& b : chunks) {
    std::vector<uint8_t> exact(b);
    c = ScanAudio(scan, exact.data(), exact.size());
    if (c != Codec::kUnknown) break;
  }
  return c;
}

const Bytes kMpeg2Sequence = {
    0x00, 0x00, 0x01, 0xB3,  // sequence_header_code
    0x2D, 0x02, 0x40,        // 720 x 576
    0x33, 0xFF, 0xFF,        // aspect, frame rate, bit rate
};
const Bytes kH264Sps = {
    0x00, 0x00, 0x00, 0x01,  // start code (4-byte form)
    0x67,                    // forbidden 0, nal_ref_idc 3, nal_unit_type 7 (SPS)
    0x64,                    // profile_idc 100 (High)
    0x00,                    // constraint flags, reserved_zero_2bits
    0x28,                    // level_idc 40
    0xAC, 0xD9,              // seq_parameter_set_id ... (ue(v) fields)
};
const Bytes kHevcVps = {
    0x00, 0x00, 0x01,  // start code
    0x40, 0x01,        // nal_unit_type 32 (VPS), nuh_layer_id 0, temporal_id_plus1 1
    0x0C, 0x01, 0xFF,  // vps_video_parameter_set_id ...
};
const Bytes kHevcSps = {
    0x00, 0x00, 0x01,  // start code
    0x42, 0x01,        // nal_unit_type 33 (SPS), layer 0, temporal_id_plus1 1
    0x01, 0x01, 0x60,  // sps_video_parameter_set_id, max_sub_layers ...
};

TEST(CodecTest, VideoFromStartCodesAndNalHeaders) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Codec want;
  };
  const Case cases[] = {
      {"MPEG-2 sequence header", {Join(Filler(10), kMpeg2Sequence)}, Codec::kMpeg2Video},
      {"H.264 SPS", {Join(Filler(3), kH264Sps)}, Codec::kH264},
      {"HEVC VPS", {kHevcVps}, Codec::kHevc},
      {"HEVC SPS", {kHevcSps}, Codec::kHevc},
      // An H.264 stream begins with an access unit delimiter and a PPS
      // before its SPS: neither decides, the SPS does.
      {"H.264 after AUD and PPS",
       // clang-format off
       {{0x00, 0x00, 0x01, 0x09, 0xF0,  // AUD, primary_pic_type 7
         0x00, 0x00, 0x01, 0x68, 0xEB, 0xE3, 0xCB},  // PPS
        // clang-format on
        kH264Sps},
       Codec::kH264},
      // MPEG-2 mid-GOP: a picture, its coding extension (code byte B5 is no
      // NAL header), then a slice at row 0x27 whose first bytes read like an
      // H.264 SPS of profile 66, level 30. It is not taken.
      {"MPEG-2 slice like an SPS",
       {{0x00, 0x00, 0x01, 0x00, 0x00, 0x0F,        // picture_start_code
         0x00, 0x00, 0x01, 0xB5, 0x8F, 0xFF,        // extension_start_code
         0x00, 0x00, 0x01, 0x27, 0x42, 0x00, 0x1E,  // slice 0x27
         0x99}},
       Codec::kUnknown},
      // Malformed headers cost nothing but themselves.
      {"SPS of an unknown profile",
       {{0x00, 0x00, 0x01, 0x67, 0x07, 0x00, 0x28, 0x00}},
       Codec::kUnknown},
      {"SPS with reserved bits set",
       {{0x00, 0x00, 0x01, 0x67, 0x64, 0x03, 0x28, 0x00}},
       Codec::kUnknown},
      {"SPS of an unknown level",
       {{0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x63, 0x00}},
       Codec::kUnknown},
      {"SPS with nal_ref_idc 0",
       {{0x00, 0x00, 0x01, 0x07, 0x64, 0x00, 0x28, 0x00}},
       Codec::kUnknown},
      {"VPS in layer 1", {{0x00, 0x00, 0x01, 0x40, 0x09, 0x0C, 0x01, 0xFF}}, Codec::kUnknown},
      {"VPS with temporal_id_plus1 0",
       {{0x00, 0x00, 0x01, 0x40, 0x00, 0x0C, 0x01, 0xFF}},
       Codec::kUnknown},
      // An SPS cut at the end of the stream so far: found when the rest comes.
      {"SPS cut short", {{0x00, 0x00, 0x01, 0x67, 0x64}}, Codec::kUnknown},
      {"nothing", {{}, Filler(100)}, Codec::kUnknown},
      // A stream that changes codec: the last deciding code counts.
      {"MPEG-2, then HEVC", {kMpeg2Sequence, Filler(kNalQuiet), kHevcVps}, Codec::kHevc},
      {"H.264, then MPEG-2", {kH264Sps, Filler(100), kMpeg2Sequence}, Codec::kMpeg2Video},
      // Right after MPEG video's own codes no NAL header is taken.
      {"MPEG-2, then an SPS soon after",
       {kMpeg2Sequence, Filler(1000), kH264Sps},
       Codec::kMpeg2Video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Video(c.chunks), c.want);
  }
}

// A start code and its NAL header cut at every place, between two PES
// payloads or two packs: the scan carries the bytes before the cut.
TEST(CodecTest, StartCodeSplitAtEveryPosition) {
  const struct {
    Bytes whole;
    Codec want;
  } streams[] = {{Join(Filler(4), kH264Sps), Codec::kH264},
                 {Join(Filler(4), kHevcVps), Codec::kHevc},
                 {Join(Filler(4), kMpeg2Sequence), Codec::kMpeg2Video}};
  for (const auto& s : streams) {
    for (size_t cut = 0; cut <= s.whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Bytes a(s.whole.begin(), s.whole.begin() + static_cast<long>(cut));
      const Bytes b(s.whole.begin() + static_cast<long>(cut), s.whole.end());
      EXPECT_EQ(Video({a, b}), s.want);
      // And with an empty payload between the two.
      EXPECT_EQ(Video({a, {}, b}), s.want);
    }
  }
}

// Audio frames of one kind: the header, then filler to the frame's length.
Bytes Frames(const Bytes& header, size_t frameLength, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    Bytes f = header;
    f.resize(frameLength, 0x55);
    out = Join(out, f);
  }
  return out;
}

// clang-format off
const Bytes kMp2Header = {
    0xFF, 0xFD,  // syncword, ID 1 (MPEG-1), layer II, protection_bit 1 (no CRC)
    0xA4,        // bitrate_index 10 (192 kbit/s), 48 kHz, no padding
    0x44,        // joint stereo ...
};  // 144000 * 192 / 48000 = 576 bytes
const Bytes kMp2LsfHeader = {
    0xFF, 0xF5,  // syncword, ID 0 (MPEG-2 LSF), layer II, no CRC
    0x84,        // bitrate_index 8 (64 kbit/s), 24 kHz
    0xC4,
};  // 144000 * 64 / 24000 = 384 bytes
const Bytes kAdtsHeader = {
    0xFF, 0xF1,  // syncword, ID 0 (MPEG-4), layer 00, protection_absent 1
    0x4C,        // profile LC, sampling_frequency_index 3 (48 kHz), channel bit 0
    0x80,        // channel_configuration 2, frame_length bits 12-11 = 0
    0x19,        // frame_length bits 10-3: 200 >> 3
    0x1F,        // frame_length bits 2-0 = 0, buffer fullness 0x7FF (high 5)
    0xFC,        // buffer fullness (low 6), one raw data block
};  // 200 bytes
const Bytes kLatmHeader = {
    0x56, 0xE0,  // syncword 0x2B7, audioMuxLengthBytes bits 12-8 = 0
    0x64,        // audioMuxLengthBytes 100
    0x40, 0x00, 0x20,
};  // 103 bytes
const Bytes kAc3Header = {
    0x0B, 0x77,  // syncword
    0x12, 0x34,  // crc1
    0x14,        // fscod 0 (48 kHz), frmsizecod 20 (192 kbit/s)
    0x40,        // bsid 8, bsmod 0
};  // 384 words, 768 bytes
const Bytes kEac3Header = {
    0x0B, 0x77,  // syncword
    0x01, 0x7F,  // strmtyp 0, substreamid 0, frmsiz 383 (384 words)
    0x34,        // fscod 0, numblkscod 3, acmod 2, lfeon 0
    0x80,        // bsid 16, dialnorm ...
};  // 768 bytes
// clang-format on

TEST(CodecTest, AudioFromTwoFramesInARow) {
  struct Case {
    const char* name;
    Bytes stream;
    Codec want;
  };
  Bytes badRate = kAdtsHeader;
  badRate[2] = 0x7C;  // sampling_frequency_index 15
  Bytes badAc3 = kAc3Header;
  badAc3[4] = 0xD4;  // fscod 3
  Bytes bsid10 = kEac3Header;
  bsid10[5] = 0x50;  // bsid 10: neither AC-3 nor E-AC-3
  Bytes badStrmtyp = kEac3Header;
  badStrmtyp[2] = 0xC1;  // strmtyp 3
  Bytes freeFormat = kMp2Header;
  freeFormat[2] = 0x04;  // bitrate_index 0
  const Case cases[] = {
      {"MPEG-1 layer II", Frames(kMp2Header, 576, 2), Codec::kMpeg1Audio},
      {"MPEG-2 LSF layer II", Frames(kMp2LsfHeader, 384, 2), Codec::kMpeg2Audio},
      {"ADTS", Frames(kAdtsHeader, 200, 2), Codec::kAacAdts},
      {"LATM", Frames(kLatmHeader, 103, 2), Codec::kAacLatm},
      {"AC-3", Frames(kAc3Header, 768, 2), Codec::kAc3},
      {"E-AC-3", Frames(kEac3Header, 768, 2), Codec::kEac3},
      {"after filler", Join(Filler(33), Frames(kAdtsHeader, 200, 2)), Codec::kAacAdts},
      // One frame is not enough: a sync word may occur by chance.
      {"one ADTS frame", Frames(kAdtsHeader, 200, 1), Codec::kUnknown},
      {"one AC-3 frame", Join(Frames(kAc3Header, 768, 1), Filler(800)), Codec::kUnknown},
      // The second header where the first frame's length does not point.
      {"ADTS frames 1 byte apart", Join(Join(Frames(kAdtsHeader, 201, 1), kAdtsHeader), Filler(9)),
       Codec::kUnknown},
      // Malformed headers find nothing.
      {"ADTS rate index 15", Frames(badRate, 200, 3), Codec::kUnknown},
      {"AC-3 fscod 3", Frames(badAc3, 768, 3), Codec::kUnknown},
      {"bsid 10", Frames(bsid10, 768, 3), Codec::kUnknown},
      {"E-AC-3 strmtyp 3", Frames(badStrmtyp, 768, 3), Codec::kUnknown},
      {"MPEG audio free format", Frames(freeFormat, 576, 3), Codec::kUnknown},
      {"a lone header at the end",
       Join(Filler(10), Bytes(kAc3Header.begin(), kAc3Header.begin() + 5)), Codec::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Audio({c.stream}), c.want);
  }
}

// An AAC frame split across PES packets, at every place in its header and
// inside its data: the next frame is still found where its length says.
TEST(CodecTest, AudioFrameSplitAcrossPesPackets) {
  const Bytes whole = Frames(kAdtsHeader, 200, 2);
  for (size_t cut : {size_t{1}, size_t{3}, size_t{6}, size_t{7}, size_t{100}, size_t{199},
                     size_t{200}, size_t{203}}) {
    SCOPED_TRACE(cut);
    const Bytes a(whole.begin(), whole.begin() + static_cast<long>(cut));
    const Bytes b(whole.begin() + static_cast<long>(cut), whole.end());
    EXPECT_EQ(Audio({a, b}), Codec::kAacAdts);
  }
  // The same, one byte per call.
  std::vector<Bytes> bytes;
  for (uint8_t b : whole) bytes.push_back({b});
  EXPECT_EQ(Audio(bytes), Codec::kAacAdts);
}

class FindCodecsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetCodecs();
    AudioStreamType.Store(4);
    AudioIsAc3.Store(0);
  }
  void TearDown() override { ForgetCodecs(); }
  // A pack with one PES of stream `id` carrying `payload`.
  static Bytes Pack(uint8_t id, const Bytes& payload) {
    const size_t length = 3 + 5 + payload.size();
    // clang-format off
    Bytes pes = {0x00, 0x00, 0x01, id,  // start code, stream_id
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),  // length
                 0x81, 0x80, 0x05,                    // '10', PTS only, 5 bytes of header data
                 0x21, 0x00, 0x01, 0x00, 0x01};       // PTS
    // clang-format on
    return Join(Join(PackHeader(90000, 25200), pes), payload);
  }
  static void Find(const Bytes& pack) {
    // A copy of the exact size, so a read past the pack is caught.
    Bytes exact(pack);
    FindCodecs(exact.data(), exact.size());
  }
  fakehost::SavedState saved_;
};

// AC-3 and E-AC-3 in private stream 1, with the DVD's sub-stream header in
// front of each PES payload, and one frame split over two packs.
TEST_F(FindCodecsTest, PrivateStreamOneAcrossPacks) {
  for (const auto& [header, want] :
       {std::pair{kAc3Header, Codec::kAc3}, std::pair{kEac3Header, Codec::kEac3}}) {
    ForgetCodecs();
    const Bytes frames = Frames(header, 768, 2);
    const Bytes subStream = {0x80, 0x01, 0x00, 0x01};  // sub-stream 0x80, 1 frame, pointer 1
    // The cut falls inside the second frame's header.
    Find(Pack(0xBD, Join(subStream, Bytes(frames.begin(), frames.begin() + 770))));
    EXPECT_EQ(AudioCodec.Load(), 0);
    Find(Pack(0xBD, Join(subStream, Bytes(frames.begin() + 770, frames.end()))));
    EXPECT_EQ(static_cast<Codec>(AudioCodec.Load()), want);
    EXPECT_EQ(AudioStreamId.Load(), 0xBD);
    EXPECT_EQ(AudioStreamTypeFound(), StreamType::kPrivatePes);
    EXPECT_TRUE(AudioIsDolby());
    EXPECT_EQ(AudioIsEac3(), want == Codec::kEac3);
  }
}

// Other hosts' stream ids; a change forgets what was found.
TEST_F(FindCodecsTest, VideoOfAnyIdAndForgottenAtAChange) {
  Find(Pack(0xE2, kH264Sps));
  EXPECT_EQ(static_cast<Codec>(VideoCodec.Load()), Codec::kH264);
  EXPECT_EQ(VideoStreamId.Load(), 0xE2);
  EXPECT_EQ(VideoStreamType(), StreamType::kH264);
  // Video is scanned on: a source that changes codec is followed.
  Find(Pack(0xE2, Join(Filler(100), kMpeg2Sequence)));
  EXPECT_EQ(static_cast<Codec>(VideoCodec.Load()), Codec::kMpeg2Video);
  ForgetCodecs();
  EXPECT_EQ(VideoStreamType(), StreamType::kMpeg2Video);
  Find(Pack(0xE0, kHevcVps));
  EXPECT_EQ(VideoStreamType(), StreamType::kHevc);
  EXPECT_EQ(VideoStreamId.Load(), 0xE0);
}

// AAC as ADTS in an MPEG audio stream id; MPEG audio keeps the host's type.
TEST_F(FindCodecsTest, AudioTypesAndTheHostsHint) {
  const Bytes adts = Frames(kAdtsHeader, 200, 2);
  Find(Pack(0xC0, adts));
  EXPECT_EQ(AudioStreamTypeFound(), StreamType::kAacAdts);
  EXPECT_FALSE(AudioIsDolby());

  ForgetCodecs();
  AudioStreamType.Store(4);  // the host names MPEG-2 audio
  Find(Pack(0xC0, Frames(kMp2Header, 576, 2)));
  EXPECT_EQ(static_cast<Codec>(AudioCodec.Load()), Codec::kMpeg1Audio);
  EXPECT_EQ(AudioStreamTypeFound(), StreamType::kMpeg2Audio);

  ForgetCodecs();
  AudioStreamType.Store(6);  // the host names AC-3; the bytes are MPEG audio
  AudioIsAc3.Store(1);
  EXPECT_TRUE(AudioIsDolby());  // until found, as the host says
  Find(Pack(0xC0, Frames(kMp2Header, 576, 2)));
  EXPECT_EQ(AudioStreamTypeFound(), StreamType::kMpeg1Audio);
  EXPECT_FALSE(AudioIsDolby());
}

// Packs that are not packs, or whose PES claims more than is there.
TEST_F(FindCodecsTest, MalformedPacksFindNothing) {
  Bytes longPes = Pack(0xE0, kH264Sps);
  longPes[kPsPackHeaderMin + 4] = 0xFF;  // PES_packet_length far past the pack
  longPes.resize(longPes.size() - 3);    // and the SPS cut before its level
  Bytes shortHeader = PackHeader(0, 1);
  shortHeader.pop_back();  // 13 bytes of a pack header
  const Bytes cases[] = {{}, {0x00, 0x00, 0x01, 0xBA}, shortHeader, longPes};
  for (const Bytes& pack : cases) Find(pack);
  EXPECT_EQ(VideoCodec.Load(), 0);
  EXPECT_EQ(AudioCodec.Load(), 0);
}

}  // namespace
