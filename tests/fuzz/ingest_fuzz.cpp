// IngestPack with the broadcast running, in the mode this binary was built
// for (NIMBUS_FUZZ_TS: transport stream or elementary streams; NIMBUS_FUZZ_RTP:
// RTP or plain UDP). Every datagram the sender puts out is captured and
// checked: TS payloads are whole 188-byte packets that start with 0x47, plain
// UDP elementary-stream datagrams are whole small packs, RTP payloads carry
// the payload header of their type, and nothing is over DatagramLimit.
//
// Input: byte 0 chooses the service (bit 0 video, bit 1 audio, bits 4-5 the
// audio coding; bit 2 AudioOnlyStream; bit 3 a host of version 5 or later);
// the rest is cut at every 00 00 01 BA into buffers that reach
// IngestPack one by one, each in a heap block of its exact size.
#include <cstring>
#include <map>
#include <memory>

#include "fakes/fake_host.h"
#include "plugin/state.h"
#include "stream/ingest.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "tests/fuzz/capture.h"

#ifndef NIMBUS_FUZZ_TS
#error "build with NIMBUS_FUZZ_TS=0 or 1"
#endif
#ifndef NIMBUS_FUZZ_RTP
#error "build with NIMBUS_FUZZ_RTP=0 or 1"
#endif

using namespace nimbus;

namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kRtpHeader = 12;
constexpr uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB9};

uint32_t limit = 0;  // DatagramLimit after SetUpSender
uint16_t port = 0;   // "UDPPort" as a number

bool EndsWithEndCode(const std::vector<uint8_t>& b, size_t from) {
  return b.size() >= from + 4 && std::memcmp(b.data() + b.size() - 4, kEndCode, 4) == 0;
}

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// payload[0, n) holds whole transport-stream packets.
void CheckTsPackets(const uint8_t* payload, size_t n) {
  FUZZ_CHECK(n > 0 && n % kTsPacket == 0, "TS payload of %zu bytes", n);
  for (size_t i = 0; i < n; i += kTsPacket)
    FUZZ_CHECK(payload[i] == 0x47, "TS packet at %zu starts with 0x%02x", i, payload[i]);
}

// payload[0, n) holds whole small program-stream packs: a pack header with
// its stuffing, then one PES packet whose length field covers the rest.
void CheckSmallPacks(const uint8_t* payload, size_t n) {
  FUZZ_CHECK(n > 0, "empty datagram");
  size_t at = 0;
  while (at < n) {
    FUZZ_CHECK(n - at >= 14, "pack header cut at %zu of %zu", at, n);
    FUZZ_CHECK(
        payload[at] == 0 && payload[at + 1] == 0 && payload[at + 2] == 1 && payload[at + 3] == 0xBA,
        "no pack start code at %zu", at);
    size_t pes = at + 14 + (payload[at + 13] & 7);
    FUZZ_CHECK(pes + 6 <= n, "PES header cut at %zu of %zu", pes, n);
    FUZZ_CHECK(payload[pes] == 0 && payload[pes + 1] == 0 && payload[pes + 2] == 1,
               "no PES start code at %zu", pes);
    size_t end = pes + 6 + Be16(payload + pes + 4);
    FUZZ_CHECK(end <= n, "PES at %zu claims %zu bytes of %zu", pes, end - pes, n - pes);
    at = end;
  }
}

// An H.264 payload (RFC 6184, mode 1): a single NAL unit of type 1 to 23,
// a STAP-A of at least two units whose sizes fill it exactly, or an FU-A of
// a unit of type 1 to 23 with at least one byte of it.
void CheckH264Payload(const uint8_t* payload, size_t n) {
  FUZZ_CHECK(n >= 1, "empty H.264 payload");
  const uint8_t type = payload[0] & 0x1F;
  if (type == 24) {
    size_t at = 1, units = 0;
    while (at < n) {
      FUZZ_CHECK(n - at >= 3, "STAP-A unit cut at %zu of %zu", at, n);
      const size_t size = Be16(payload + at);
      FUZZ_CHECK(size >= 1 && size <= n - at - 2, "STAP-A unit of %zu at %zu of %zu", size, at, n);
      at += 2 + size;
      ++units;
    }
    FUZZ_CHECK(units >= 2, "STAP-A of %zu unit(s)", units);
  } else if (type == 28) {
    FUZZ_CHECK(n > 2, "FU-A of %zu bytes", n);
    const uint8_t unitType = payload[1] & 0x1F;
    FUZZ_CHECK(
        (payload[1] & 0x20) == 0 && (payload[1] & 0xC0) != 0xC0 && unitType >= 1 && unitType <= 23,
        "FU header 0x%02x", payload[1]);
  } else {
    FUZZ_CHECK(type >= 1 && type <= 23, "NAL unit of type %u", type);
  }
}

// One unit-carrying payload, as the mode and the RTP payload type say.
void CheckPayload(const uint8_t* payload, size_t n, int payloadType, uint16_t toPort) {
  FUZZ_CHECK(n <= limit, "payload of %zu bytes over DatagramLimit %u", n, limit);
  if (NIMBUS_FUZZ_TS) {
    if (NIMBUS_FUZZ_RTP) FUZZ_CHECK(payloadType == 33, "TS with payload type %d", payloadType);
    FUZZ_CHECK(toPort == port, "TS sent to port %u", toPort);
    CheckTsPackets(payload, n);
    return;
  }
  if (!NIMBUS_FUZZ_RTP) {
    FUZZ_CHECK(toPort == port, "small packs sent to port %u", toPort);
    CheckSmallPacks(payload, n);
    return;
  }
  switch (payloadType) {
    case 14:  // MPEG audio: 4 zero bytes of header, at least one byte
      FUZZ_CHECK(toPort == port, "audio sent to port %u", toPort);
      FUZZ_CHECK(n > 4 && std::memcmp(payload, "\0\0\0\0", 4) == 0, "audio header");
      break;
    case 96:
      if (toPort == port + 2) {
        CheckH264Payload(payload, n);
        break;
      }
      // AC-3 (RFC 4184): MBZ, FT, NF of at least 1, then a frame or a fragment
      FUZZ_CHECK(toPort == port, "AC-3 sent to port %u", toPort);
      FUZZ_CHECK(n > 2 && (payload[0] & 0xFC) == 0 && payload[1] >= 1, "AC-3 payload header");
      if ((payload[0] & 3) != 3)  // whole frames, or a first fragment: a sync word
        FUZZ_CHECK(n > 4 && payload[2] == 0x0B && payload[3] == 0x77, "AC-3 frame start");
      break;
    case 32:  // MPEG video: MBZ and T clear, at least one byte
      FUZZ_CHECK(toPort == port + 2, "video sent to port %u", toPort);
      FUZZ_CHECK(n > 4 && (payload[0] & 0xFC) == 0, "video header 0x%02x", payload[0]);
      break;
    default:
      FUZZ_CHECK(false, "payload type %d", payloadType);
  }
}

// Checks every datagram since the last call. During a stop the last datagram
// of each session may end with the end code (datagrams sent in one batch
// with it come before it).
void CheckSent(bool stopping) {
  const std::vector<fuzz::Sent> sent = fuzz::TakeSent();
  std::map<uint16_t, size_t> lastOfPort;
  for (size_t i = 0; i < sent.size(); ++i) lastOfPort[sent[i].port] = i;
  for (size_t i = 0; i < sent.size(); ++i) {
    const fuzz::Sent& s = sent[i];
    const std::vector<uint8_t>& b = s.bytes;
    size_t header = 0;
    int payloadType = -1;
    if (NIMBUS_FUZZ_RTP) {
      if (s.port == port + 1 || s.port == port + 3) continue;  // RTCP reports
      FUZZ_CHECK(b.size() >= kRtpHeader, "RTP packet of %zu bytes", b.size());
      FUZZ_CHECK((b[0] >> 6) == 2 && (b[0] & 0x3F) == 0, "RTP first byte 0x%02x", b[0]);
      header = kRtpHeader;
      payloadType = b[1] & 0x7F;
    }
    size_t n = b.size() - header;
    if (stopping && lastOfPort[s.port] == i && EndsWithEndCode(b, header)) {
      FUZZ_CHECK(n <= limit, "final payload of %zu bytes over %u", n, limit);
      n -= 4;
      if (n == 0) continue;
    }
    CheckPayload(b.data() + header, n, payloadType, s.port);
  }
}

// The host tunes a channel of the kind the config byte names and reports the
// change's end, as the real host does; the relayer derives ServiceKind,
// PcrPid and AudioStreamType from it.
void Configure(uint8_t config) {
  fakehost::Channel channel;
  channel.name = "Fuzz Channel";
  channel.video = config & 1;
  channel.audio = (config >> 1) & 1;
  channel.audioWords = {static_cast<uint32_t>((config >> 4) & 3)};
  fakehost::SetChannels({channel}, 0);
  HostEventCallback(0, kChannelChangeEnd, 0);
  Settings.AudioOnlyStream.Store((config >> 2) & 1);
  HostIsV5.Store((config >> 3) & 1);
}

bool DataFilterRegistered() {
  for (const fakehost::Filter& f : fakehost::Filters())
    if (f.type == kDataFilterType) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fakehost::Reset();
  Settings.mcStreamType.Store(NIMBUS_FUZZ_TS);
  Settings.mcProto.Store(NIMBUS_FUZZ_RTP);
  SetUpSender();
  BuildCrcTable();
  limit = DatagramLimit.Load();
  port = static_cast<uint16_t>(Settings.UdpPortNumber());
  if (limit == 0) {
    std::fprintf(stderr,
                 "ingest fuzz: the sender did not come up (DatagramLimit 0); it needs the "
                 "local ports 10000 to 10003 (scripts/fuzz gives each target its own "
                 "network namespace)\n");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Configure(data[0]);
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;

  // A fresh start per input, so that an input replays alone as it ran here.
  ToggleBroadcast();
  FUZZ_CHECK(BroadcastActive.Load() == 1 && ConsumerCount.Load() == 1, "broadcast did not start");
  FUZZ_CHECK(DataFilterRegistered(), "no data filter while broadcasting");
  CheckSent(false);

  while (p < end) {
    const uint8_t* next = p + 1;
    while (next + 4 <= end && !(next[0] == 0 && next[1] == 0 && next[2] == 1 && next[3] == 0xBA))
      ++next;
    if (next + 4 > end) next = end;
    size_t length = static_cast<size_t>(next - p);
    std::unique_ptr<uint8_t[]> pack(new uint8_t[length]);
    std::memcpy(pack.get(), p, length);
    fakehost::DeliverPack(pack.get(), length);
    CheckSent(false);
    p = next;
  }

  ToggleBroadcast();
  CheckSent(true);
  FUZZ_CHECK(BroadcastActive.Load() == 0 && ConsumerCount.Load() == 0, "broadcast did not stop");
  FUZZ_CHECK(!DataFilterRegistered(), "data filter left registered");
  fakehost::Reset();  // no filter is registered now: only the call log goes
  return 0;
}
