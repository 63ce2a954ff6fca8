// Elementary-stream packetiser: the first PES of a pack cut into RTP pieces
// with RFC 2250 payload headers (H.264 video: RFC 6184 packets), or into
// small program-stream packs.
#include "stream/packetise.h"

#include <cstring>

#include "stream/audio_frame.h"
#include "stream/codec.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/rtp2250.h"
#include "stream/rtp4184.h"
#include "stream/rtp6184.h"
#include "stream/sdp.h"
#include "stream/sender.h"
#include "stream/stream_state.h"

namespace nimbus {

Relaxed<uint16_t> LastTemporalReference{0};
Relaxed<uint8_t> LastPictureType{1};
Relaxed<uint8_t> LastVectorCodes{0};

namespace {

constexpr size_t kPackHeaderMax = kPsPackHeaderMin + 7;
constexpr size_t kPesHeaderMax = kPesFixedHeader + 255;
constexpr size_t kSubStreamHeaderSize = sizeof kSubStreamHeader;
// The largest piece: a quarter of the largest payload (65,535 - 3 bytes).
constexpr size_t kPieceMax = (65535 - 3) / 4;
constexpr size_t kPieceBufferSize =
    kPackHeaderMax + kPesHeaderMax + kSubStreamHeaderSize + kPieceMax;
uint8_t PieceBuffer[kPieceBufferSize];

enum class Kind { Audio, Video, Private };

constexpr uint64_t kClockMask = (uint64_t{1} << 33) - 1;

// Over plain UDP no datagram is larger than this: 7 transport packets, what
// common receivers (VLC among them) read whole at first.
constexpr size_t kUdpDatagramMax = 7 * 188;

// Offset of the first picture start code (00 00 01 00) in the n bytes at q,
// or n: the picture a PES's PTS and DTS belong to.
size_t FirstPictureStart(const uint8_t* q, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i)
    if (q[i + 2] <= 1 && mpv_is_start_code(q + i) && q[i + 3] == kCodePicture) return i;
  return n;
}

// Moves the end of a video piece of n bytes (fewer than remain) to the last
// start code of the most preferred class seen at offsets 1 to n - 4.
size_t CutAtStartCode(const uint8_t* q, size_t n) {
  enum { kSequence, kGroup, kPicture, kSlice, kOther, kClasses };
  size_t last[kClasses] = {0, 0, 0, 0, 0};
  // A start code at i in [1, n - 4] has its 01 at i + 2, in [3, n - 2]:
  // memchr finds each 01, and only those after two zero bytes count.
  const uint8_t* p = q + 3;
  const uint8_t* const stop = n >= 5 ? q + n - 1 : p;
  while (p < stop) {
    const auto* one = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(stop - p)));
    if (one == nullptr) break;
    p = one + 1;
    if (one[-1] != 0 || one[-2] != 0) continue;
    const uint8_t code = one[1];
    int cls;
    if (code == kCodeSequenceHeader)
      cls = kSequence;
    else if (code == kCodeGroup)
      cls = kGroup;
    else if (code == kCodePicture)
      cls = kPicture;
    else if (code <= 0xAF)
      cls = kSlice;
    else
      cls = kOther;
    last[cls] = static_cast<size_t>(one - 2 - q);
  }
  for (size_t offset : last)
    if (offset != 0) return offset;
  return n;
}

// Fills the RFC 2250 video header for the piece at q (n bytes, of r that
// remain in the payload); reads only inside the r bytes.
void FillVideoHeader(uint8_t* header, const uint8_t* q, size_t n, size_t r) {
  auto at = [q, r](size_t k) -> uint8_t { return k < r ? q[k] : 0; };
  uint8_t flags = 0;
  if (r >= 4 && mpv_is_start_code(q)) {
    const uint8_t code = q[3];
    if (code == kCodeSequenceHeader) {
      flags |= kVideoFlagS;
      LastTemporalReference.Store(0);
      LastPictureType.Store(0);
      LastVectorCodes.Store(0);
    } else if (code == kCodePicture) {
      const uint8_t picture[9] = {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8)};
      LastTemporalReference.Store(mpv_temporal_reference(picture));
      flags |= kVideoFlagB | kVideoFlagAn | kVideoFlagN;
      const uint8_t type = mpv_picture_coding_type(picture);
      LastPictureType.Store(type);
      if (type == 2)
        LastVectorCodes.Store(mpv_forward_codes(picture));
      else if (type == 3)
        LastVectorCodes.Store(
            static_cast<uint8_t>(mpv_forward_codes(picture) | mpv_backward_codes(picture)));
      else
        LastVectorCodes.Store(0);
    }
  }
  if (n < r && n + 4 <= r && mpv_is_start_code(q + n)) {
    const uint8_t next = q[n + 3];
    if (next == kCodeSequenceHeader || next == kCodeGroup || next == kCodePicture)
      flags |= kVideoFlagE;
  }
  rtp2250_set_video_header(header, LastTemporalReference.Load(), flags, LastPictureType.Load(),
                           LastVectorCodes.Load());
}

// RTP timestamps (RFC 2250 3, RFC 4184 4.1): each packet carries the
// presentation time of the access unit in it; the PES PTS belongs to the
// first access unit that starts in the PES, and the frames after it follow
// at their durations.

// Where audio frames start, across the PES packets of one stream.
struct FrameWalk {
  bool inSync = false;
  uint32_t skip = 0;  // bytes of the frame in progress in the next payload
  bool known = false;
  uint64_t pts = 0;    // PTS of the frame in progress, 33 bits
  uint32_t ticks = 0;  // and its duration
};

struct FrameStart {
  size_t offset;
  uint64_t pts;
};
constexpr size_t kFrameStartsMax = 128;

using FrameParser = AudioFrame (*)(const uint8_t*);

// The frames that start in payload[0, n): their offsets and PTS. A header
// split over two PES packets costs the sync; the next PES finds it again.
size_t WalkFrames(FrameWalk& w, FrameParser parse, size_t headerSize, const uint8_t* payload,
                  size_t n, bool hasPts, uint64_t pts, uint64_t fallback, FrameStart* starts) {
  size_t found = 0;
  size_t pos = 0;
  if (w.inSync) {
    if (w.skip >= n) {
      w.skip = static_cast<uint32_t>(w.skip - n);
      return 0;
    }
    pos = w.skip;
  }
  while (pos + headerSize <= n) {
    const AudioFrame f = parse(payload + pos);
    if (f.bytes == 0) {
      w.inSync = false;
      ++pos;
      continue;
    }
    w.inSync = true;
    uint64_t at;
    if (hasPts) {
      at = pts;
      hasPts = false;
    } else {
      at = w.known ? w.pts + w.ticks : fallback;
    }
    w.pts = at & kClockMask;
    w.ticks = f.ticks;
    w.known = true;
    if (found < kFrameStartsMax) starts[found++] = {pos, w.pts};
    pos += f.bytes;
  }
  if (pos >= n && w.inSync) {
    w.skip = static_cast<uint32_t>(pos - n);
  } else {
    w.inSync = false;  // a header cut by the end of the PES
  }
  return found;
}

// Extends a 33-bit clock to 64 bits, so that scaling it to another rate
// runs on across the wrap.
struct Clock33 {
  bool set = false;
  uint64_t value = 0;
  uint64_t Extend(uint64_t v) {
    if (!set) {
      set = true;
      value = v;
      return value;
    }
    int64_t step = static_cast<int64_t>((v - value) & kClockMask);
    if (step >= (int64_t{1} << 32)) step -= int64_t{1} << 33;
    value += static_cast<uint64_t>(step);
    return value;
  }
};

FrameWalk AudioWalk;
uint32_t VideoTimestamp = 0;
bool VideoTimestampKnown = false;

// AC-3: the frame being collected, behind room for the payload header.
struct Ac3Assembly {
  uint8_t buffer[kRtpAc3HeaderSize + 3840];
  size_t have = 0;
  size_t need = 0;
  uint64_t pts = 0;
  uint32_t ticks = 0;
  bool known = false;
  Clock33 ptsClock, scrClock;
};
Ac3Assembly Ac3;

uint32_t To48k(uint64_t ticks90k) {
  return static_cast<uint32_t>(ticks90k * 8 / 15);
}

// Sends one whole AC-3 frame: in one packet when it fits the piece size,
// else in fragments of the piece size.
void SendAc3Frame(size_t pieceSize, uint64_t scr) {
  RtpClock clock;
  clock.rate = kRtpAc3ClockRate;
  clock.timestamp = To48k(Ac3.ptsClock.Extend(Ac3.pts));
  clock.reference = To48k(Ac3.scrClock.Extend(scr & kClockMask));
  const size_t frame = Ac3.need;
  uint8_t* data = Ac3.buffer + kRtpAc3HeaderSize;
  if (frame <= pieceSize) {
    rtp4184_set_header(Ac3.buffer, kAc3WholeFrames, 1);
    RtpMarker.Store(1);
    SendToGroup(Ac3.buffer, kRtpAc3HeaderSize + frame, clock, true, 0);
    return;
  }
  const size_t fragments = (frame + pieceSize - 1) / pieceSize;
  for (size_t i = 0; i < fragments; ++i) {
    const size_t from = i * pieceSize;
    const size_t n = frame - from < pieceSize ? frame - from : pieceSize;
    // The header goes over the end of the fragment already sent.
    uint8_t* header = data + from - kRtpAc3HeaderSize;
    uint8_t type = kAc3LaterFragment;
    if (i == 0) type = pieceSize * 8 >= frame * 5 ? kAc3FirstFragmentMost : kAc3FirstFragment;
    rtp4184_set_header(header, type, static_cast<uint8_t>(fragments));
    RtpMarker.Store(i + 1 == fragments ? 1 : 0);
    SendToGroup(header, kRtpAc3HeaderSize + n, clock, true, 0);
  }
}

// Private stream 1 over RTP as AC-3 (RFC 4184): whole frames, collected
// across PES packets, after the sub-stream header if there is one.
void PacketiseAc3(const uint8_t* payload, size_t n, bool hasPts, uint64_t pts, uint64_t scr,
                  size_t pieceSize) {
  if (n > 0 && has_sub_stream_header(payload[0])) {
    if (n <= sizeof kSubStreamHeader) return;
    payload += sizeof kSubStreamHeader;
    n -= sizeof kSubStreamHeader;
  }
  while (n > 0) {
    if (Ac3.have == 0) {
      // A frame starts at a sync word; bytes before one are not carried.
      size_t skip = 0;
      while (skip < n && payload[skip] != 0x0B) ++skip;
      payload += skip;
      n -= skip;
      if (n == 0) break;
      if (hasPts) {
        Ac3.pts = pts;
        hasPts = false;
      } else {
        Ac3.pts = Ac3.known ? (Ac3.pts + Ac3.ticks) & kClockMask : scr & kClockMask;
      }
      Ac3.known = true;
    }
    const size_t want = Ac3.have < kAc3HeaderSize ? kAc3HeaderSize : Ac3.need;
    const size_t take = want - Ac3.have < n ? want - Ac3.have : n;
    std::memcpy(Ac3.buffer + kRtpAc3HeaderSize + Ac3.have, payload, take);
    PieceBytesCopied.Add(take);
    Ac3.have += take;
    payload += take;
    n -= take;
    if (Ac3.have == kAc3HeaderSize && want == kAc3HeaderSize) {
      const AudioFrame f = Ac3Frame(Ac3.buffer + kRtpAc3HeaderSize);
      if (f.bytes < kAc3HeaderSize) {
        // No frame: look for the next sync word after this byte.
        Ac3.have = 0;
        Ac3.known = false;
        const size_t back = kAc3HeaderSize - 1 < take ? kAc3HeaderSize - 1 : take;
        payload -= back;
        n += back;
        continue;
      }
      Ac3.need = f.bytes;
      Ac3.ticks = f.ticks;
    }
    if (Ac3.have >= kAc3HeaderSize && Ac3.have == Ac3.need) {
      SendAc3Frame(pieceSize, scr);
      Ac3.have = 0;
    }
  }
}

// H.264 over RTP: the video payload is a byte stream of NAL units behind
// start codes, cut anywhere by PES and pack boundaries. Each NAL unit is
// collected up to the payload size; a larger one leaves in FU-A fragments
// as its bytes come. Whole units wait in an aggregate, sent as a single NAL
// unit packet or a STAP-A. The last packet of an access unit is held until
// the first two bytes of the next NAL unit tell whether a new access unit
// starts there, so that it gets the marker bit.
struct H264Packetiser {
  // The unit being collected: its header byte apart, its other bytes behind
  // room for the FU indicator and FU header.
  uint8_t unit[kFuAHeaderSize + kPieceMax];
  size_t unitBytes = 0;  // bytes in unit behind the room
  uint8_t header = 0;
  bool inUnit = false;  // a start code was seen
  uint8_t head[2] = {0, 0};
  size_t headBytes = 0;  // first bytes of the unit, until decided
  bool decided = false;
  bool dropped = false;       // a unit of a type no stream carries
  bool fragmented = false;    // its first FU-A has gone
  bool finalPending = false;  // unit holds the last FU-A of a unit that ended
  size_t zeros = 0;           // zero bytes seen last, maybe a start code's
  // Whole units: a STAP-A header, then size and unit for each.
  uint8_t aggregate[kStapAHeaderSize + kStapASizeField + kPieceMax];
  size_t aggregateBytes = kStapAHeaderSize;
  size_t aggregateUnits = 0;
  uint8_t aggregateF = 0, aggregateNri = 0;
  // The access unit.
  bool hasVcl = false;
  bool timeKnown = false;
  uint32_t timestamp = 0;
  // PTS not yet given to an access unit: a second when the PES before
  // ended inside the start code of the unit that opens the first's.
  size_t ptsPending = 0;
  uint64_t pts[2] = {0, 0};
  uint32_t reference = 0;
  size_t payloadMax = 0;  // bytes of an RTP payload
};
H264Packetiser H264;
bool H264Active = false;

void SendH264(const uint8_t* p, size_t n, bool marker) {
  RtpClock clock;
  clock.rate = kRtpH264ClockRate;
  clock.timestamp = H264.timestamp;
  clock.reference = H264.reference;
  RtpMarker.Store(marker ? 1 : 0);
  SendToGroup(p, n, clock, true, 1);
}

void SendAggregate(bool marker) {
  H264Packetiser& h = H264;
  if (h.aggregateUnits == 0) return;
  if (h.aggregateUnits == 1) {
    const uint8_t* only = h.aggregate + kStapAHeaderSize;
    SendH264(only + kStapASizeField, rtp6184_stap_a_size(only), marker);
  } else {
    rtp6184_set_stap_a_header(h.aggregate, h.aggregateF, h.aggregateNri);
    SendH264(h.aggregate, h.aggregateBytes, marker);
  }
  h.aggregateBytes = kStapAHeaderSize;
  h.aggregateUnits = 0;
  h.aggregateF = h.aggregateNri = 0;
}

// Sends the first n bytes of the unit as an FU-A; keeps the rest.
void SendFragment(size_t n, bool end, bool marker) {
  H264Packetiser& h = H264;
  rtp6184_set_fu_indicator(h.unit, h.header);
  rtp6184_set_fu_header(h.unit, !h.fragmented, end, h.header);
  SendH264(h.unit, kFuAHeaderSize + n, marker);
  h.fragmented = true;
  std::memmove(h.unit + kFuAHeaderSize, h.unit + kFuAHeaderSize + n, h.unitBytes - n);
  h.unitBytes -= n;
}

// Sends what waits for the end of the access unit.
void SendHeld(bool marker) {
  H264Packetiser& h = H264;
  if (h.finalPending) {
    SendFragment(h.unitBytes, true, marker);
    h.finalPending = false;
    h.unitBytes = 0;
  } else {
    SendAggregate(marker);
  }
}

// The first VCL unit of a picture has first_mb_in_slice 0: its ue(v)
// code is the single bit 1.
bool StartsAccessUnit(uint8_t header, uint8_t second) {
  const uint8_t type = h264_nal_type(header);
  if (type == kNalSliceNonIdr || type == kNalSliceIdr) return (second & 0x80) != 0;
  return type == kNalSei || type == kNalSps || type == kNalPps || type == kNalAccessUnitDelimiter ||
         (type >= 14 && type <= 18);
}

// The unit's first two bytes are known (second 0 for a one-byte unit).
void Decide(uint8_t header, uint8_t second) {
  H264Packetiser& h = H264;
  const bool vcl =
      h264_nal_type(header) >= kNalSliceNonIdr && h264_nal_type(header) <= kNalSliceIdr;
  if (h.hasVcl && StartsAccessUnit(header, second)) {
    SendHeld(true);
    h.hasVcl = false;
    h.timeKnown = false;
  } else if (h.finalPending) {
    SendHeld(false);
  }
  if (!h.timeKnown && h.ptsPending > 0) {
    h.timestamp = static_cast<uint32_t>(h.pts[0]);
    h.pts[0] = h.pts[1];
    --h.ptsPending;
  }
  h.timeKnown = true;  // a stream without a PTS keeps the time before
  if (vcl) h.hasVcl = true;
  h.header = header;
  h.unitBytes = 0;
  h.fragmented = false;
  h.decided = true;
  // Type 0 and 24 to 31 would read as this format's own packets.
  h.dropped = h264_nal_type(header) == 0 || h264_nal_type(header) >= kNalStapA;
}

// Bytes of the unit after its header.
void AppendUnit(const uint8_t* p, size_t n) {
  H264Packetiser& h = H264;
  if (h.dropped) return;
  while (n > 0) {
    // A single NAL unit packet holds the header and payloadMax - 1 bytes;
    // one more byte makes the unit go in fragments, the last byte kept so
    // that the fragment with the end bit has one.
    const size_t room = h.payloadMax - 1;
    if (h.unitBytes >= room) {
      if (!h.fragmented) SendAggregate(false);
      const size_t most = h.payloadMax - kFuAHeaderSize;
      SendFragment(h.unitBytes - 1 < most ? h.unitBytes - 1 : most, false, false);
      continue;
    }
    const size_t take = n < room - h.unitBytes ? n : room - h.unitBytes;
    std::memcpy(h.unit + kFuAHeaderSize + h.unitBytes, p, take);
    PieceBytesCopied.Add(take);
    h.unitBytes += take;
    p += take;
    n -= take;
  }
}

// NAL unit bytes, the unit's header among them.
void FeedUnit(const uint8_t* p, size_t n) {
  H264Packetiser& h = H264;
  if (!h.inUnit) return;  // bytes before the first start code
  while (!h.decided && n > 0) {
    h.head[h.headBytes++] = *p++;
    --n;
    if (h.headBytes == 2) {
      Decide(h.head[0], h.head[1]);
      AppendUnit(h.head + 1, 1);
    }
  }
  if (n > 0) AppendUnit(p, n);
}

void FeedZeros(size_t n) {
  static const uint8_t kZeros[16] = {};
  while (n > 0) {
    const size_t k = n < sizeof kZeros ? n : sizeof kZeros;
    FeedUnit(kZeros, k);
    n -= k;
  }
}

// A start code ends the unit in progress (its trailing zero bytes are no
// part of it: a NAL unit never ends in 00).
void EndUnit() {
  H264Packetiser& h = H264;
  if (h.inUnit && !h.decided && h.headBytes == 1) {
    Decide(h.head[0], 0);
  }
  if (h.inUnit && h.decided && !h.dropped) {
    if (h.fragmented) {
      h.finalPending = true;
    } else {
      const size_t size = 1 + h.unitBytes;
      if (h.aggregateUnits > 0 && h.aggregateBytes + kStapASizeField + size > h.payloadMax)
        SendAggregate(false);
      uint8_t* at = h.aggregate + h.aggregateBytes;
      rtp6184_set_stap_a_size(at, size);
      at[kStapASizeField] = h.header;
      std::memcpy(at + kStapASizeField + 1, h.unit + kFuAHeaderSize, h.unitBytes);
      PieceBytesCopied.Add(size);
      const uint8_t type = h264_nal_type(h.header);
      if (type == kNalSps || type == kNalPps) KeepH264ParameterSet(at + kStapASizeField, size);
      h.aggregateBytes += kStapASizeField + size;
      ++h.aggregateUnits;
      h.aggregateF |= h264_nal_f(h.header);
      if (h264_nal_nri(h.header) > h.aggregateNri) h.aggregateNri = h264_nal_nri(h.header);
      h.unitBytes = 0;
    }
  }
  h.inUnit = true;
  h.decided = false;
  h.headBytes = 0;
}

// Payload bytes of the byte stream: start codes (00 00 01, split anywhere)
// found with the zeros seen before, the bytes between fed to the unit.
void ScanH264(const uint8_t* p, size_t n) {
  H264Packetiser& h = H264;
  size_t i = 0;
  while (i < n) {
    const auto* one = static_cast<const uint8_t*>(std::memchr(p + i, 1, n - i));
    const size_t j = one != nullptr ? static_cast<size_t>(one - p) : n;
    size_t z = 0;  // zero bytes right before j, in this payload
    while (z < j - i && p[j - 1 - z] == 0) ++z;
    const bool allZero = z == j - i;
    if (j == n) {
      // The zeros at the end may open a start code: held until known.
      if (allZero) {
        h.zeros += z;
      } else {
        FeedZeros(h.zeros);
        FeedUnit(p + i, j - i - z);
        h.zeros = z;
      }
      return;
    }
    const size_t before = z + (allZero ? h.zeros : 0);
    if (before >= 2) {
      if (!allZero) {
        FeedZeros(h.zeros);
        FeedUnit(p + i, j - i - z);
      }
      h.zeros = 0;
      EndUnit();
    } else {
      FeedZeros(h.zeros);
      h.zeros = 0;
      FeedUnit(p + i, j + 1 - i);
    }
    i = j + 1;
  }
}

void PacketiseH264(const uint8_t* payload, size_t n, bool hasPts, uint64_t pts, uint64_t scr,
                   size_t payloadMax) {
  H264Packetiser& h = H264;
  h.payloadMax = payloadMax;
  h.reference = static_cast<uint32_t>(scr);
  if (!h.timeKnown && !h.hasVcl && h.aggregateUnits == 0 && !h.inUnit)
    h.timestamp = static_cast<uint32_t>(scr);
  if (hasPts) {
    const bool openStartCode = h.zeros > 0 || (h.inUnit && !h.decided);
    if (h.ptsPending == 0 || !openStartCode) h.ptsPending = 0;
    if (h.ptsPending > 1) h.ptsPending = 1;
    h.pts[h.ptsPending++] = pts;
  }
  ScanH264(payload, n);
}

void ResetH264() {
  H264.unitBytes = 0;
  H264.inUnit = H264.decided = H264.dropped = H264.fragmented = H264.finalPending = false;
  H264.headBytes = H264.zeros = 0;
  H264.aggregateBytes = kStapAHeaderSize;
  H264.aggregateUnits = 0;
  H264.aggregateF = H264.aggregateNri = 0;
  H264.hasVcl = H264.timeKnown = false;
  H264.ptsPending = 0;
}
}  // namespace

void PacketiseEs(const uint8_t* pack, size_t length, uint64_t scr) {
  if (!ps_validate(pack, length)) return;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length) return;
  const uint8_t* pes = pack + at;
  const uint8_t id = pes_stream_id(pes);
  const bool rtp = Settings.mcProto.Load() == 1;

  // A clock set back to 0 (a filter start, a channel change) starts the
  // stream's timestamps afresh.
  Kind kind;
  uint32_t session = 0;
  if (pes_is_audio(id)) {
    kind = Kind::Audio;
    RtpPayloadType.Store(14);
    if (LastAudioScr.Load() == 0) AudioWalk = FrameWalk{};
    LastAudioScr.Store(scr);
  } else if (pes_is_video(id)) {
    kind = Kind::Video;
    RtpPayloadType.Store(32);
    if (LastVideoScr.Load() == 0) VideoTimestampKnown = false;
    const bool h264 = static_cast<Codec>(VideoCodec.Load()) == Codec::kH264;
    // A clock set back, or a change of codec, starts the byte stream afresh.
    if (LastVideoScr.Load() == 0 || h264 != H264Active) ResetH264();
    H264Active = h264;
    LastVideoScr.Store(scr);
    session = 1;
    if (Settings.AudioOnlyStream.Load()) return;
    if (rtp && h264) {
      RtpPayloadType.Store(kRtpH264PayloadType);
      const uint32_t limit = DatagramLimit.Load();
      size_t payloadMax = limit > 100 ? limit - 100 : 0;
      if (payloadMax > kPieceMax) payloadMax = kPieceMax;
      if (payloadMax < 8) return;
      const size_t headerLength = pes_header_length(pes);
      const size_t present = pes_present_payload_length(pes, length - at);
      const bool hasPts = pes_has_pts(pes);
      PacketiseH264(pes + headerLength, present, hasPts, hasPts ? pes_pts(pes) : 0, scr,
                    payloadMax);
      return;
    }
  } else if (pes_is_private_stream_1(id)) {
    kind = Kind::Private;
    RtpPayloadType.Store(96);
    if (LastAudioScr.Load() == 0) Ac3 = Ac3Assembly{};
    LastAudioScr.Store(scr);
  } else {
    return;
  }

  const size_t headerLength = pes_header_length(pes);
  // Only the payload bytes that are really in the pack are carried.
  const size_t payloadLength = pes_present_payload_length(pes, length - at);
  const uint8_t* payload = pes + headerLength;
  const uint32_t limit = DatagramLimit.Load();
  size_t pieceSize = limit > 100 ? limit - 100 : 0;
  const bool hasPts = pes_has_pts(pes);
  const uint64_t pts = hasPts ? pes_pts(pes) : 0;

  if (rtp && kind == Kind::Private) {
    if (payloadLength > 0 && pieceSize > 0)
      PacketiseAc3(payload, payloadLength, hasPts, pts, scr, pieceSize);
    return;
  }

  // Headers in front of every piece.
  uint8_t* buffer = PieceBuffer;
  size_t headers = 0;
  size_t pesAt = 0;  // offset of the PES header in the buffer (UDP)
  bool subStream = false;
  if (rtp) {
    if (kind == Kind::Audio) {
      rtp2250_set_audio_header(buffer);
      headers = kRtpAudioHeaderSize;
      pieceSize = payloadLength / 4;
      RtpMarker.Store(1);
    } else {
      headers = kRtpVideoHeaderSize;
      RtpMarker.Store(0);
    }
  } else {
    if (kind == Kind::Audio) pieceSize = payloadLength / (HostIsV5.Load() ? 5 : 4);
    const size_t packHeader = ps_pack_header_length(pack);
    std::memcpy(buffer, pack, packHeader);
    std::memcpy(buffer + packHeader, pes, headerLength);
    pesAt = packHeader;
    headers = packHeader + headerLength;
    subStream = kind == Kind::Private;
    if (subStream && payloadLength > 0 && has_sub_stream_header(payload[0])) subStream = false;
    if (subStream) {
      std::memcpy(buffer + headers, kSubStreamHeader, kSubStreamHeaderSize);
      headers += kSubStreamHeaderSize;
    }
  }
  // Over UDP the PES header with its PTS and DTS goes on the piece that holds
  // the start of the picture they belong to, so that a receiver can give the
  // picture its time; the other pieces carry the 9-byte header.
  const bool timed = !rtp && kind == Kind::Video && (pes_pts_dts_flags(pes) & 2) != 0;
  const size_t pictureAt = timed ? FirstPictureStart(payload, payloadLength) : 0;
  if (!rtp) {
    // Each small pack, with the largest header any piece of this PES gets,
    // fits in one datagram.
    const size_t room = kUdpDatagramMax - (pesAt + headerLength + kSubStreamHeaderSize);
    if (pieceSize > room) pieceSize = room;
  }
  // A payload of fewer bytes than pieces still moves on, a byte at a time.
  if (kind == Kind::Audio && pieceSize == 0) pieceSize = 1;
  if (payloadLength == 0 || pieceSize == 0) return;
  if (pieceSize > kPieceMax) pieceSize = kPieceMax;

  // Over RTP: where the access units start, for the timestamps.
  RtpClock clock;
  clock.reference = static_cast<uint32_t>(scr);
  FrameStart starts[kFrameStartsMax];
  size_t frames = 0, nextFrame = 0;
  size_t firstPicture = 0;
  bool picturePending = false;
  uint64_t framePts = AudioWalk.known ? AudioWalk.pts : scr;  // the frame in progress
  if (rtp && kind == Kind::Audio) {
    frames = WalkFrames(AudioWalk, &MpegAudioFrame, kMpegAudioHeaderSize, payload, payloadLength,
                        hasPts, pts, scr, starts);
  } else if (rtp) {
    if (!VideoTimestampKnown) VideoTimestamp = static_cast<uint32_t>(scr);
    VideoTimestampKnown = true;
    picturePending = hasPts;
    // Without a picture start the PTS goes on the first piece.
    if (hasPts) firstPicture = FirstPictureStart(payload, payloadLength) % payloadLength;
  }

  // The length of the piece at offset `at` of the payload.
  auto pieceAt = [&](size_t at) {
    const size_t left = payloadLength - at;
    size_t piece = left < pieceSize ? left : pieceSize;
    if (piece < left && kind == Kind::Video) piece = CutAtStartCode(payload + at, piece);
    // The picture start that the PTS belongs to is not split between pieces.
    if (timed && pictureAt > at && pictureAt < at + piece && pictureAt + 4 > at + piece)
      piece = pictureAt - at;
    return piece;
  };
  // Over UDP: whether the piece at `at` gets the PES header as received, and
  // the headers in front of a later piece.
  auto withFullHeader = [&](size_t at, size_t piece) {
    if (timed && pictureAt < payloadLength) return pictureAt >= at && pictureAt < at + piece;
    return at == 0;
  };
  auto laterHeaders = [&](size_t at, size_t piece) {
    return pesAt + (withFullHeader(at, piece) ? headerLength : kPesFixedHeader) +
           (kind == Kind::Private ? kSubStreamHeaderSize : 0);
  };

  size_t done = 0;
  size_t piece = pieceAt(0);
  size_t pending = 0;  // bytes of the datagram being collected (UDP)
  while (done < payloadLength) {
    const uint8_t* q = payload + done;
    const size_t remaining = payloadLength - done;
    const size_t next = piece < remaining ? pieceAt(done + piece) : 0;
    const size_t offset = done;
    if (rtp) {
      if (kind == Kind::Audio) {
        // The first frame that starts in the piece, else the one it continues.
        while (nextFrame < frames && starts[nextFrame].offset < offset)
          framePts = starts[nextFrame++].pts;
        const bool startsHere = nextFrame < frames && starts[nextFrame].offset < offset + piece;
        clock.timestamp = static_cast<uint32_t>(startsHere ? starts[nextFrame].pts : framePts);
      } else {
        // The PTS belongs to the picture that starts in this PES.
        if (picturePending && offset + piece > firstPicture) {
          VideoTimestamp = static_cast<uint32_t>(pts);
          picturePending = false;
        }
        clock.timestamp = VideoTimestamp;
        FillVideoHeader(buffer, q, piece, remaining);
      }
      std::memcpy(buffer + headers, q, piece);
      PieceBytesCopied.Add(piece);
      SendToGroup(buffer, headers + piece, clock, true, session);
    } else {
      // This piece's PES header: as received, or the 9-byte form; for
      // private stream 1 the sub-stream header behind it.
      const bool full = withFullHeader(done, piece);
      uint8_t* pesHeader = buffer + pesAt;
      if (done > 0) {
        if (full) {
          std::memcpy(pesHeader, pes, headerLength);
          headers = pesAt + headerLength;
        } else {
          std::memcpy(pesHeader, pes, kPesFixedHeader);
          pes_clear_flags(pesHeader);
          pes_set_header_data_length(pesHeader, 0);
          headers = pesAt + kPesFixedHeader;
        }
        subStream = kind == Kind::Private;
        if (subStream) {
          std::memcpy(buffer + headers, kSubStreamHeader, kSubStreamHeaderSize);
          headers += kSubStreamHeaderSize;
        }
      } else if (!full) {
        pes_clear_flags(pesHeader);
        pes_set_header_data_length(pesHeader, 0);
        headers = pesAt + kPesFixedHeader;
      }
      std::memcpy(buffer + headers, q, piece);
      PieceBytesCopied.Add(piece);
      pes_set_packet_length(pesHeader,
                            static_cast<uint32_t>(3 + pes_header_data_length(pesHeader) + piece +
                                                  (subStream ? kSubStreamHeaderSize : 0)));
      // The datagram goes once this piece ends the PES or the next one
      // would not fit beside it.
      pending += headers + piece;
      const bool flush =
          next == 0 || pending + laterHeaders(done + piece, next) + next > kUdpDatagramMax;
      SendToGroup(buffer, headers + piece, clock, flush, 0);
      if (flush) pending = 0;
    }
    done += piece;
    piece = next;
    RtpMarker.Store((kind == Kind::Video && payloadLength - done <= pieceSize) ? 1 : 0);
  }
}

}  // namespace nimbus
