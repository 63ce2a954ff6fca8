// The H.264 lines of the session description, from the stream's own
// parameter sets, in DESCRIBE's answer.
#include "stream/sdp.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_host.h"
#include "fakes/saved_state.h"
#include "plugin/state.h"
#include "stream/codec.h"
#include "stream/packetise.h"
#include "stream/pes.h"
#include "stream/stream_state.h"
#include "unit/http/exchange.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Capture;
using streamtest::Join;
using streamtest::PackHeader;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs input lengths 0 to 6, so each remainder modulo 3 occurs twice: remainder 1 ends in two '='
// signs, remainder 2 in one, remainder 0 in none.
TEST(Base64Test, PaddingOfEachLength) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const std::string in = c.in;
    EXPECT_EQ(Base64(reinterpret_cast<const uint8_t*>(in.data()), in.size()), c.out) << c.in;
  }
  // Bits 11111011 11111111 10111111 regroup as 111110 111111 111110 111111, that is 62, 63, 62,
  // 63, which the standard alphabet writes as "+/+/" and the URL-safe one would not.
  const uint8_t high[] = {0xFB, 0xFF, 0xBF};  // the digits 62 and 63
  EXPECT_EQ(Base64(high, sizeof high), "+/+/");
}

// The parameter sets reach H264Fmtp through global state, not through an argument, so the fixture
// clears them on both sides of each test. A test picks its own VideoCodec before it packetises.
class SdpH264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Reset();
    Settings.Reset();
    // Sets left by an earlier test in the same process would break the check that expects the
    // packetization mode alone.
    ForgetH264ParameterSets();
    savedLimit_ = DatagramLimit.Load();
    DatagramLimit.Store(1400);
    LastVideoScr.Store(0);
  }
  void TearDown() override {
    ForgetCodecs();
    ForgetH264ParameterSets();
    DatagramLimit.Store(savedLimit_);
    Settings.Reset();
    ServiceKind.Store(Service::kUnset);
  }
  // Video payload through the packetiser, as one PES in one pack.
  static void Packetise(const Bytes& payload) {
    // The two zeros after E0 are the length, filled in below; the 0x05 announces the five PTS
    // bytes that follow.
    Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0,   0, 0x81, 0x80, 0x05,  // PES header, PTS only
                 0x21, 0x00, 0x01, 0x00, 0x01};                     // PTS 0
    pes.insert(pes.end(), payload.begin(), payload.end());
    // The length field counts what comes after itself, hence the 6 bytes less: a 33-byte payload
    // makes a 47-byte PES with length 41.
    pes_set_packet_length(pes.data(), static_cast<uint32_t>(pes.size() - 6));
    const Bytes pack = Join(PackHeader(1000, 15000), pes);
    // Nothing reads the captured units; these tests look only at the parameter sets that
    // packetising leaves behind.
    Capture capture;
    PacketiseEs(pack.data(), pack.size(), 1000);
  }
  uint32_t savedLimit_ = 0;
  fakehost::SavedState saved_;
};

// 00 00 01, SPS: header 67, profile_idc 100 (High), constraint flags 00,
// level_idc 31, then the rest of the set.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
// PPS: header 68 and its bytes.
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
// The later service's: Main (77), constraint set 1 (0x40), level 4.0.
const Bytes kSps2 = {0x67, 0x4D, 0x40, 0x28, 0x95, 0xA0};

// Mixes a four-byte start code with three-byte ones. A NAL unit ends where the next start code
// begins, so the IDR closes the PPS and the AUD closes the IDR.
Bytes Stream(const Bytes& sps, const Bytes& pps) {
  Bytes s = {0, 0, 0, 1};
  s.insert(s.end(), sps.begin(), sps.end());
  s.insert(s.end(), {0, 0, 1});
  s.insert(s.end(), pps.begin(), pps.end());
  s.insert(s.end(), {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 1, 0x09, 0xF0});  // IDR, AUD
  return s;
}

TEST_F(SdpH264Test, FmtpFromTheLastParameterSetsSeen) {
  Settings.mcProto.Store(1);
  VideoCodec.Store(static_cast<uint8_t>(Codec::kH264));
  // Before any set: the packetization mode alone.
  EXPECT_EQ(H264Fmtp(96), "a=fmtp:96 packetization-mode=1\r\n");
  Packetise(Stream(kSps, kPps));
  // The profile-level-id is bytes 1 to 3 of the SPS in hex: 64 00 1F. The sets follow in Base64
  // without their start codes, SPS first: 8 bytes give 12 characters with one '=', and 6 bytes
  // give 8 with none.
  EXPECT_EQ(H264Fmtp(96),
            "a=fmtp:96 packetization-mode=1;profile-level-id=64001f;"
            "sprop-parameter-sets=Z2QAH6zZQFA=,aOvjyyLA\r\n");
  // A later SPS replaces the first.
  Packetise(Stream(kSps2, kPps));
  EXPECT_EQ(H264Fmtp(97),
            "a=fmtp:97 packetization-mode=1;profile-level-id=4d4028;"
            "sprop-parameter-sets=Z01AKJWg,aOvjyyLA\r\n");
  // A channel change forgets them.
  ForgetCodecs();
  EXPECT_EQ(H264Fmtp(96), "a=fmtp:96 packetization-mode=1\r\n");
}

TEST_F(SdpH264Test, DescribeNamesH264Video) {
  Settings.mcStreamType.Store(0);
  Settings.mcProto.Store(1);
  Settings.Set(TextKey::UDPAddress, "235.1.1.1");
  Settings.Set(TextKey::UDPPort, "5000");
  ServiceKind.Store(Service::kAudioVideo);
  AudioStreamType.Store(3);
  VideoCodec.Store(static_cast<uint8_t>(Codec::kH264));
  // Has to come before the request, since the answer can only list sets already seen.
  Packetise(Stream(kSps, kPps));
  const std::string reply = nimbus::testing::Exchange("DESCRIBE / RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // One search string spans all four lines, so their order and adjacency are checked too. The
  // video port is UDPPort plus 2.
  EXPECT_NE(reply.find("m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       "a=control:trackID=2\r\na=fmtp:96 packetization-mode=1;"
                       "profile-level-id=64001f;sprop-parameter-sets=Z2QAH6zZQFA=,aOvjyyLA\r\n"),
            std::string::npos)
      << reply;
  // MPEG-2 video stays MPV.
  VideoCodec.Store(static_cast<uint8_t>(Codec::kMpeg2Video));
  // Only VideoCodec has changed since the first request and the test has not cleared the H.264
  // sets, so the answer has to follow the codec.
  const std::string mpeg2 = nimbus::testing::Exchange("DESCRIBE / RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_NE(mpeg2.find("m=video 5002 RTP/AVP 32\r\na=rtpmap:32 MPV/90000\r\n"), std::string::npos);
  EXPECT_EQ(mpeg2.find("H264"), std::string::npos);
  // TearDown does not store this one itself, so the test puts it back.
  AudioStreamType.Store(0);
}

}  // namespace
