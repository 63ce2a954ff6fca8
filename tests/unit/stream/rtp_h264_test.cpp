// H.264 video over RTP: NAL units out of the PES byte stream into single
// NAL unit packets, STAP-A and FU-A, however PES and packs cut the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes/saved_state.h"
#include "stream/codec.h"
#include "stream/packetise.h"
#include "stream/pes.h"
#include "stream/stream_state.h"
#include "unit/stream/stream_fixtures.h"

using namespace nimbus;
using streamtest::Capture;
using streamtest::Join;
using streamtest::PackHeader;
using streamtest::Unit;
using Bytes = std::vector<uint8_t>;

namespace {

// NAL units: the header byte, then `size - 1` bytes that hold no 00 (so
// no start code or emulation prevention within).
Bytes Nal(uint8_t header, size_t size, uint8_t second = 0x88) {
  Bytes n = {header};
  if (size > 1) n.push_back(second);
  for (size_t i = 2; i < size; ++i) n.push_back(static_cast<uint8_t>(1 + (i * 7) % 254));
  return n;
}
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};  // High, level 3.1
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
const Bytes kAud = {0x09, 0xF0};
// Slices: first_mb_in_slice 0 (second byte's top bit set) opens a picture.
Bytes Idr(size_t size) {
  return Nal(0x65, size, 0x88);
}
Bytes Slice(size_t size) {
  return Nal(0x41, size, 0x9A);
}
Bytes LaterSlice(size_t size) {
  return Nal(0x41, size, 0x1A);
}  // first_mb_in_slice > 0

struct Au {
  std::vector<Bytes> nals;
  uint64_t pts;
};

// A PES carrying video bytes, with or without a PTS.
Bytes VideoPes(const Bytes& payload, int64_t pts) {
  Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x81, 0x00, 0x00};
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

// What a receiver rebuilds: each NAL unit, the timestamp of its packets,
// and whether the packet that ends it carries the marker.
struct Received {
  Bytes nal;
  uint32_t timestamp;
  bool marker;
};

std::vector<Received> Depacketise(const std::vector<Unit>& units, size_t payloadMax,
                                  std::string& errors) {
  std::vector<Received> out;
  Bytes fu;
  bool inFu = false;
  uint32_t fuTime = 0;
  for (const Unit& u : units) {
    const Bytes& b = u.bytes;
    if (u.payloadType != 96) errors += "payload type " + std::to_string(u.payloadType) + "; ";
    if (u.session != 1) errors += "not the video session; ";
    if (b.size() > payloadMax) errors += "payload of " + std::to_string(b.size()) + "; ";
    if (b.empty()) {
      errors += "empty payload; ";
      continue;
    }
    const uint8_t type = b[0] & 0x1F;
    const bool marker = u.marker != 0;
    if (type == 24) {
      size_t at = 1, count = 0;
      while (at + 2 <= b.size()) {
        const size_t n = size_t{b[at]} << 8 | b[at + 1];
        if (at + 2 + n > b.size()) {
          errors += "STAP-A unit past the packet; ";
          break;
        }
        out.push_back(
            {Bytes(b.begin() + at + 2, b.begin() + at + 2 + n), u.clock.timestamp, false});
        at += 2 + n;
        ++count;
      }
      if (count < 2) errors += "STAP-A with fewer than 2 units; ";
      if (at != b.size()) errors += "STAP-A trailing bytes; ";
      out.back().marker = marker;
    } else if (type == 28) {
      const bool start = b[1] & 0x80, end = b[1] & 0x40;
      if (start) {
        if (inFu) errors += "FU-A start inside a unit; ";
        fu = {static_cast<uint8_t>((b[0] & 0xE0) | (b[1] & 0x1F))};
        inFu = true;
        fuTime = u.clock.timestamp;
      } else if (!inFu) {
        errors += "FU-A continuation without a start; ";
        continue;
      }
      if (start && end) errors += "FU-A with start and end; ";
      if (u.clock.timestamp != fuTime) errors += "FU-A timestamps differ; ";
      fu.insert(fu.end(), b.begin() + 2, b.end());
      if (end) {
        out.push_back({fu, fuTime, marker});
        inFu = false;
      } else if (marker) {
        errors += "marker inside a unit; ";
      }
    } else {
      if (inFu) errors += "single unit inside an FU-A; ";
      out.push_back({b, u.clock.timestamp, marker});
    }
  }
  if (inFu) errors += "unfinished FU-A; ";
  return out;
}

class RtpH264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Reset();
    Settings.mcProto.Store(1);
    savedLimit_ = DatagramLimit.Load();
    DatagramLimit.Store(1400);  // payloads of at most 1300 bytes
    savedCodec_ = VideoCodec.Load();
    VideoCodec.Store(static_cast<uint8_t>(Codec::kH264));
    LastVideoScr.Store(0);
  }
  void TearDown() override {
    VideoCodec.Store(savedCodec_);
    DatagramLimit.Store(savedLimit_);
    Settings.Reset();
  }

  // The access units as one byte stream, cut at the given offsets into PES
  // packets, one per pack; a PES gets the PTS of the first access unit
  // that starts in it. The last unit of the stream only opens an access
  // unit, so that the one before it is complete.
  std::vector<Unit> Run(const std::vector<Au>& aus, const std::vector<size_t>& cuts,
                        bool longStartCodes = false, bool cutAtAccessUnits = true) {
    Bytes stream;
    std::vector<std::pair<size_t, uint64_t>> starts;  // offset of each access unit, its PTS
    for (const Au& au : aus) {
      starts.push_back({stream.size(), au.pts});
      for (const Bytes& nal : au.nals) {
        if (longStartCodes) stream.push_back(0);
        stream.insert(stream.end(), {0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
      }
    }
    stream.insert(stream.end(), {0, 0, 1});
    stream.insert(stream.end(), kAud.begin(), kAud.end());
    Capture capture;
    // Each access unit starts a PES, as with the host's packs.
    std::vector<size_t> bounds = cuts;
    for (size_t a = 1; cutAtAccessUnits && a < starts.size(); ++a)
      bounds.push_back(starts[a].first);
    bounds.push_back(stream.size());
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    size_t from = 0, nextStart = 0;
    uint64_t scr = 1000;
    for (size_t to : bounds) {
      int64_t pts = -1;
      while (nextStart < starts.size() && starts[nextStart].first < to) {
        if (starts[nextStart].first >= from && pts < 0)
          pts = static_cast<int64_t>(starts[nextStart].second);
        ++nextStart;
      }
      const Bytes payload(stream.begin() + from, stream.begin() + to);
      const Bytes pack = Join(PackHeader(scr, 15000), VideoPes(payload, pts));
      PacketiseEs(pack.data(), pack.size(), scr);
      scr += 100;
      from = to;
    }
    return capture.units();
  }

  // Every NAL unit comes back whole, in order, with its access unit's PTS;
  // exactly the last packet of each access unit has the marker.
  void Expect(const std::vector<Au>& aus, const std::vector<Unit>& units, const std::string& what) {
    std::string errors;
    const auto got = Depacketise(units, 1300, errors);
    EXPECT_EQ(errors, "") << what;
    size_t k = 0;
    for (size_t a = 0; a < aus.size(); ++a) {
      for (size_t i = 0; i < aus[a].nals.size(); ++i, ++k) {
        ASSERT_LT(k, got.size()) << what << ": access unit " << a << " unit " << i;
        EXPECT_EQ(got[k].nal, aus[a].nals[i]) << what << ": access unit " << a << " unit " << i;
        EXPECT_EQ(got[k].timestamp, static_cast<uint32_t>(aus[a].pts)) << what << ": au " << a;
        const bool last = i + 1 == aus[a].nals.size();
        EXPECT_EQ(got[k].marker, last) << what << ": access unit " << a << " unit " << i;
      }
    }
    EXPECT_EQ(k, got.size()) << what << ": units that were not sent";
    size_t markers = 0;
    for (const Unit& u : units) markers += u.marker;
    EXPECT_EQ(markers, aus.size()) << what;
  }

  uint32_t savedLimit_ = 0;
  uint8_t savedCodec_ = 0;
  fakehost::SavedState saved_;
};

TEST_F(RtpH264Test, PacketTypesForEachUnitSize) {
  // SPS, PPS and a small IDR share one STAP-A; a slice of 1300 bytes fills a
  // single NAL unit packet; one of 1301 bytes goes in two FU-A fragments.
  const std::vector<Au> aus = {
      {{kSps, kPps, Idr(400)}, 900000}, {{Slice(1300)}, 903600}, {{Slice(1301)}, 907200}};
  const auto units = Run(aus, {});
  Expect(aus, units, "whole");
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].bytes[0], 0x78);  // STAP-A, NRI the largest (3)
  EXPECT_EQ(units[0].bytes.size(), 1 + 2 + 8 + 2 + 6 + 2 + 400u);
  EXPECT_EQ(units[1].bytes.size(), 1300u);
  EXPECT_EQ(units[1].bytes[0], 0x41);  // the unit itself
  EXPECT_EQ(units[2].bytes[0], 0x5C);  // FU indicator: NRI 2, type 28
  EXPECT_EQ(units[2].bytes[1], 0x81);  // FU header: S, type 1
  EXPECT_EQ(units[3].bytes[1], 0x41);  // E, type 1
  EXPECT_EQ(units[2].bytes.size() + units[3].bytes.size(), 2 + 2 + 1300u);
}

TEST_F(RtpH264Test, BoundariesAnywhereInTheStream) {
  // Byte stream: 00 00 01 SPS(8) at 0, 00 00 01 PPS(6) at 11, 00 00 01
  // IDR(3000) at 20, then 00 00 01 slice(600) at 3023, 00 00 01 AUD.
  const std::vector<Au> aus = {{{kSps, kPps, Idr(3000)}, 180000},
                               {{Slice(600), LaterSlice(500)}, 183600}};
  struct Case {
    const char* what;
    std::vector<size_t> cuts;
  } cases[] = {
      {"one PES", {}},
      {"start code 00 | 00 01", {21}},
      {"start code 00 00 | 01", {22}},
      {"after the start code, before the header", {23}},
      {"between header and second byte", {24}},
      {"inside the IDR, many times", {500, 1000, 1301, 1302, 2047, 2048}},
      {"last byte of the IDR | next start code", {3023}},
      {"a PES per byte around a start code", {3020, 3021, 3022, 3023, 3024, 3025, 3026, 3027}},
  };
  for (const Case& c : cases) {
    LastVideoScr.Store(0);
    Expect(aus, Run(aus, c.cuts), c.what);
  }
}

TEST_F(RtpH264Test, FourByteStartCodesAndTrailingZeros) {
  const std::vector<Au> aus = {{{kAud, kSps, kPps, Idr(2000)}, 5000}, {{kAud, Slice(100)}, 8600}};
  // Cut at 1 to 3 alone, the first PES holds only the opening start
  // code's zeros with the first PTS, and the second PES, with the second
  // PTS, holds the rest of the first access unit and the start of the
  // second.
  struct Case {
    size_t cut;
    bool atAccessUnits;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {3, true}, {14, true}};
  for (const Case& c : cases) {
    LastVideoScr.Store(0);
    std::vector<size_t> cuts;
    if (c.cut > 0) cuts.push_back(c.cut);
    Expect(aus, Run(aus, cuts, true, c.atAccessUnits), "cut at " + std::to_string(c.cut));
  }
}

TEST_F(RtpH264Test, AccessUnitLargerThan64KiB) {
  // An IDR of 100,000 bytes in PES packets of 2,000 bytes, as a program
  // stream carries it: FU-A fragments only, one PTS, one marker.
  const std::vector<Au> aus = {{{kSps, kPps, Idr(100000)}, 3600}, {{Slice(900)}, 7200}};
  std::vector<size_t> cuts;
  for (size_t at = 2000; at < 100030; at += 2000) cuts.push_back(at);
  const auto units = Run(aus, cuts);
  Expect(aus, units, "large");
  size_t fragments = 0;
  for (const Unit& u : units) fragments += (u.bytes[0] & 0x1F) == 28;
  EXPECT_EQ(fragments, (99999 + 1297) / 1298);
}

TEST_F(RtpH264Test, MalformedUnitsCostOnlyThemselves) {
  // A unit of type 0 and one of type 24 (which would read as a STAP-A)
  // are not sent; the units around them are.
  Capture capture;
  const Bytes payload = Join(Join(Bytes{0, 0, 1, 0x00, 0x11, 0x22, 0, 0, 1, 0x78, 0x00, 0x05},
                                  Join(Bytes{0, 0, 1}, Idr(50))),
                             Bytes{0, 0, 1, 0x09, 0xF0});
  const Bytes pack = Join(PackHeader(1000, 15000), VideoPes(payload, 4000));
  PacketiseEs(pack.data(), pack.size(), 1000);
  std::string errors;
  const auto got = Depacketise(capture.units(), 1300, errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].nal, Idr(50));
}

TEST_F(RtpH264Test, Mpeg2VideoStaysRfc2250) {
  VideoCodec.Store(static_cast<uint8_t>(Codec::kMpeg2Video));
  Capture capture;
  const Bytes payload = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13};
  const Bytes pack = Join(PackHeader(1000, 15000), VideoPes(payload, 4000));
  PacketiseEs(pack.data(), pack.size(), 1000);
  ASSERT_EQ(capture.units().size(), 1u);
  EXPECT_EQ(capture.units()[0].payloadType, 32);
  EXPECT_EQ(capture.units()[0].bytes.size(), 4 + payload.size());
}

}  // namespace
