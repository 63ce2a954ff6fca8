// Transport-stream remultiplexer: PAT and PMT about every 100 ms of stream
// time, then the pack's first PES cut into 188-byte packets.
#include "stream/remux.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

#include "stream/codec.h"
#include "stream/output_clock.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/psi.h"
#include "stream/sender.h"
#include "stream/stream_state.h"
#include "stream/ts.h"

namespace nimbus {

Relaxed<uint8_t> PsiContinuity{0};
Relaxed<uint8_t> AudioContinuity{0};
Relaxed<uint8_t> VideoContinuity{0};
Relaxed<uint64_t> LastPcrScr{0};
Relaxed<uint32_t> LastPcrPid{kNoPcrPid};
Relaxed<uint32_t> PacketsSincePcr{0};
Relaxed<uint32_t> OpenVideoPes{kNoOpenPes};
Relaxed<uint32_t> DeclaredTypes{0};
Relaxed<uint32_t> DeclaredVersion{kNoOpenPes};

namespace {

// No two PCRs further apart than this (35 ms, within the 40 ms that
// receivers and measuring gear ask for): PCR-only packets fill the gap.
constexpr uint64_t kPcrMaxInterval = 3150;
// PAT and PMT at most 100 ms apart. A packet's time is interpolated between
// the PCRs around it by its place in the stream, so tables always go right
// before a PCR, where that time is known (LastPsiScr holds the PAT's). Every
// PCR is a chance to send, and the next comes within kPcrMaxInterval: tables
// due when the PCR they go before is over 65 ms after the last PAT stay
// within 100 ms.
constexpr uint64_t kPsiInterval = 9000 - kPcrMaxInterval;
// A pack that carries no PCR of its own gets one when the last is this old
// (30 ms), so that PCRs also arrive often in real time.
constexpr uint64_t kPcrRefresh = 2700;
// A gap larger than this (2 s) is not filled: it is a step of the clock,
// marked with discontinuity_indicator.
constexpr uint64_t kPcrFillLimit = 2 * kClockHz;
constexpr uint16_t kTransportStreamId = 0x1234;
// Body of the DVB AC-3 and enhanced AC-3 descriptors (EN 300 468): a flags
// byte, no optional fields.
constexpr uint8_t kAc3DescriptorBody[] = {0x00};
constexpr size_t kAc3SubStreamHeader = 4;

uint32_t CrcTable[256];

// Builds one packet front to back: the header, then the adaptation field,
// then the payload, which must end exactly at byte 188.
class PacketCursor {
 public:
  explicit PacketCursor(uint8_t* p) : p_(p) {}

  void Header(uint32_t pid, bool unitStart, uint8_t control, uint8_t counter) {
    p_[1] = 0;
    p_[3] = 0;
    ts_set_sync_byte(p_);
    ts_set_unitstart(p_, unitStart);
    ts_set_pid(p_, pid);
    ts_set_afc(p_, control);
    ts_set_cc(p_, counter);
    at_ = kTsHeaderSize;
  }

  // An adaptation field that leaves `payload` bytes: its length byte, the
  // flags, a PCR when one is given, and stuffing. False when there is no
  // room for what it must hold.
  bool AdaptationField(size_t payload, const uint64_t* pcr, bool discontinuity) {
    const ptrdiff_t length =
        static_cast<ptrdiff_t>(kTsPacketSize) - static_cast<ptrdiff_t>(at_ + 1 + payload);
    const ptrdiff_t fields = static_cast<ptrdiff_t>(kTsafFlagsSize) + (pcr ? kTsafPcrSize : 0);
    // A length of 0 is a lone length byte; anything else holds the flags.
    const ptrdiff_t stuffing = length - fields;
    if (length < 0 || (length > 0 && stuffing < 0) || (length == 0 && (pcr || discontinuity)))
      return false;
    tsaf_set_length(p_, static_cast<uint8_t>(length));
    at_ += 1;
    if (length == 0) return true;
    tsaf_clear_flags(p_);
    tsaf_set_discontinuity(p_, discontinuity);
    if (pcr != nullptr) {
      tsaf_set_pcr_flag(p_, true);
      tsaf_set_pcr(p_, *pcr, 0);
    }
    at_ += static_cast<size_t>(fields);
    std::memset(p_ + at_, 0xFF, static_cast<size_t>(stuffing));
    at_ += static_cast<size_t>(stuffing);
    return true;
  }

  // Where the n payload bytes go; null unless they end exactly at 188.
  uint8_t* Payload(size_t n) {
    assert(at_ + n == kTsPacketSize);
    if (at_ + n != kTsPacketSize) return nullptr;
    uint8_t* to = p_ + at_;
    at_ = kTsPacketSize;
    return to;
  }

 private:
  uint8_t* p_;
  size_t at_ = 0;
};

// A PES to carry as two runs of bytes: its header, then its payload.
struct UnitBytes {
  const uint8_t* head;
  size_t headLength;
  const uint8_t* tail;
  size_t tailLength;
  // Copies n bytes from offset `from` of the whole.
  void CopyOut(uint8_t* to, size_t from, size_t n) const {
    if (from < headLength) {
      const size_t first = std::min(n, headLength - from);
      std::memcpy(to, head + from, first);
      to += first;
      n -= first;
      from = headLength;
    }
    if (n > 0) std::memcpy(to, tail + (from - headLength), n);
  }
};

// A PSI packet: the section at its end, after the pointer_field, and an
// adaptation field that fills the room in front of it.
bool SendSectionPacket(uint8_t* p, uint32_t pid, const uint8_t* section, size_t n) {
  if (n == 0) return false;
  PacketCursor cursor(p);
  cursor.Header(pid, true, kTsAdaptationAndPayload, PsiContinuity.Load());
  if (!cursor.AdaptationField(1 + n, nullptr, false)) return false;
  uint8_t* pointer = cursor.Payload(1 + n);
  if (pointer == nullptr) return false;
  pointer[0] = 0x00;  // pointer_field: the section starts right after it
  std::memcpy(pointer + 1, section, n);
  return true;
}

// The largest section one packet carries after its pointer_field.
constexpr size_t kSectionRoom = kTsPayloadMax - 1;

size_t WritePat(uint8_t* s) {
  SectionWriter w(s, kSectionRoom);
  w.Header(kPatTableId, kTransportStreamId, PsiVersion.Load(), CurrentNext.Load() != 0);
  if (uint8_t* e = w.Take(kPatEntrySize)) {
    pat_entry_set_program_number(e, ProgramNumber.Load());
    pat_entry_set_pmt_pid(e, Settings.PMT_PID.Load());
  }
  const size_t n = w.Finish();
  if (n > 0) psi_put_be32(w.crc(), SectionCrc(s));
  return n;
}

// One PMT entry, with a descriptor when `tag` is not 0.
void WritePmtEntry(SectionWriter& w, StreamType type, uint32_t pid, uint8_t tag,
                   const uint8_t* body, uint8_t bodyLength) {
  uint8_t* e = w.Take(kPmtEntrySize);
  if (e == nullptr) return;
  pmt_es_set_stream_type(e, type);
  pmt_es_set_pid(e, pid);
  pmt_es_set_info_length(e, 0);
  if (tag != 0) w.AppendDescriptor(e + 3, tag, body, bodyLength);
}

// AC-3 and E-AC-3 in PES private data are told apart from other private
// data by their descriptors; without one receivers do not decode them. 0:
// no descriptor.
uint8_t AudioDescriptorTag(StreamType audioType) {
  if (audioType != StreamType::kPrivatePes || !AudioIsDolby()) return 0;
  return AudioIsEac3() ? kEnhancedAc3DescriptorTag : kAc3DescriptorTag;
}

size_t WritePmt(uint8_t* s) {
  const Service kind = ServiceKind.Load();
  const bool audioOnly = Settings.AudioOnlyStream.Load() != 0;
  bool video = false, audio = false;
  if (kind == Service::kAudioVideo) {
    video = !audioOnly;
    audio = true;
  } else if (kind == Service::kVideoOnly) {
    video = !audioOnly;
  } else if (kind == Service::kAudioOnly) {
    audio = true;
  }
  SectionWriter w(s, kSectionRoom);
  w.Header(kPmtTableId, ProgramNumber.Load(), PsiVersion.Load(), CurrentNext.Load() != 0);
  if (w.Take(kPmtFixedSize) != nullptr) {
    pmt_set_pcr_pid(s, PcrPid.Load());
    pmt_set_program_info_length(s, 0);
  }
  if (video) WritePmtEntry(w, VideoStreamType(), Settings.VIDEO_PID.Load(), 0, nullptr, 0);
  if (audio) {
    const StreamType audioType = AudioStreamTypeFound();
    WritePmtEntry(w, audioType, Settings.AUDIO_PID.Load(), AudioDescriptorTag(audioType),
                  kAc3DescriptorBody, sizeof kAc3DescriptorBody);
  }
  const size_t n = w.Finish();
  if (n > 0) psi_put_be32(w.crc(), SectionCrc(s));
  return n;
}

// Every packet goes out here, so that the last PCR (whose value is the
// packet's clock) and the packets since it are known. Over RTP the pack
// clock is the packets' sending time (RFC 2250 2).
void SendPacket(const uint8_t* p, uint64_t clock, bool withPcr) {
  SendToGroup(p, kTsPacketSize, clock, false, 0);
  PacketsSincePcr.Store(withPcr ? 0 : PacketsSincePcr.Load() + 1);
  if (withPcr) {
    LastPcrScr.Store(clock);
    LastPcrPid.Store(ts_pid(p));
  }
}

// An adaptation-only packet on the PCR PID that carries just a PCR. Its
// continuity counter repeats the PID's last one, as a packet without
// payload must.
void SendPcrPacket(uint32_t pid, uint64_t pcr, bool discontinuity) {
  uint8_t* p = TsPacketBuffer;
  const bool onVideo = pid == Settings.VIDEO_PID.Load();
  const uint8_t last =
      static_cast<uint8_t>((onVideo ? VideoContinuity : AudioContinuity).Load() - 1);
  PacketCursor cursor(p);
  cursor.Header(pid, false, kTsAdaptationOnly, last);
  if (!cursor.AdaptationField(0, &pcr, discontinuity) || cursor.Payload(0) == nullptr) return;
  SendPacket(p, pcr, true);
}

// A PCR at `pcr` that cannot follow the last one sent: a step back, or a
// gap too large to fill.
bool PcrStep(uint64_t pcr) {
  if (LastPcrPid.Load() == kNoPcrPid) return false;
  return ClockDiff(pcr, LastPcrScr.Load()) > kPcrFillLimit;
}

// The PCR moves to another PID (a change between a service with video and
// one without): the clock runs on, but the tables that name the new PID go
// before its first PCR.
bool PcrPidMoves(uint32_t pid) {
  return LastPcrPid.Load() != kNoPcrPid && LastPcrPid.Load() != pid;
}

// PAT and PMT before the PCR at `pcr` on `pcrPid`, when it is more than
// kPsiInterval after the mark of the last ones, at a start (a mark or pcr of
// 0), at a PCR that cannot follow the last (`step`), or at the first PCR on
// another PID. True when they went out: a PCR at `pcr` must follow them.
bool SendTablesWhenDue(uint64_t pcr, bool step, uint32_t pcrPid) {
  if (!step && !PcrPidMoves(pcrPid) && pcr != 0 &&
      !ClockPassed(pcr, LastPsiScr.Load(), kPsiInterval))
    return false;
  uint64_t at = pcr;
  if (LastPcrPid.Load() != kNoPcrPid && !step) {
    // n packets since the last PCR, then PAT, PMT and the PCR at `pcr`.
    const uint64_t n = PacketsSincePcr.Load();
    const uint64_t last = LastPcrScr.Load();
    at = (last + ClockDiff(pcr, last) * (n + 1) / (n + 3)) & kClockMask;
  }
  LastPsiScr.Store(at);
  uint8_t* p = TsPacketBuffer;
  uint8_t section[kSectionRoom];
  if (SendSectionPacket(p, 0, section, WritePat(section))) SendPacket(p, pcr, false);
  if (SendSectionPacket(p, Settings.PMT_PID.Load(), section, WritePmt(section)))
    SendPacket(p, pcr, false);
  PsiContinuity.Store(static_cast<uint8_t>(PsiContinuity.Load() + 1));
  return true;
}

// PCR-only packets on `pid` between the last PCR and `pcr`, so that none of
// the intervals exceeds kPcrMaxInterval.
void FillPcrGap(uint32_t pid, uint64_t pcr) {
  if (LastPcrPid.Load() == kNoPcrPid || PcrStep(pcr)) return;
  const uint64_t last = LastPcrScr.Load();
  const uint64_t gap = ClockDiff(pcr, last);
  const uint64_t parts = (gap + kPcrMaxInterval - 1) / kPcrMaxInterval;
  for (uint64_t k = 1; k < parts; ++k) {
    const uint64_t at = (last + gap * k / parts) & kClockMask;
    SendTablesWhenDue(at, false, pid);
    SendPcrPacket(pid, at, false);
  }
}

// The stream types (and descriptor) that the PMT declares, as one value.
uint32_t TypesDeclared() {
  const StreamType audioType = AudioStreamTypeFound();
  return static_cast<uint32_t>(VideoStreamType()) << 16 | static_cast<uint32_t>(audioType) << 8 |
         AudioDescriptorTag(audioType);
}

// A codec found after the tables of this version went out changes what the
// PMT declares: a new version, sent at once, so that receivers follow it.
void NewVersionWhenTypesChange() {
  const uint32_t types = TypesDeclared();
  if (DeclaredVersion.Load() == PsiVersion.Load() && DeclaredTypes.Load() != types) {
    PsiVersion.Add(1);
    LastPsiScr.Store(0);
  }
  DeclaredTypes.Store(types);
  DeclaredVersion.Store(PsiVersion.Load());
}

}  // namespace

void BuildCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    CrcTable[i] = crc;
  }
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = CrcTable[(crc >> 24) ^ p[i]] ^ (crc << 8);
  return crc;
}

uint32_t SectionCrc(const uint8_t* tableId) {
  const uint32_t length = psi_section_length(tableId);
  return Crc32(tableId, length >= 1 ? length - 1 : 0);
}

void RemuxToTs(const uint8_t* pack, size_t length, uint64_t scr) {
  RtpPayloadType.Store(33);
  uint8_t* p = TsPacketBuffer;
  if (p == nullptr || !ps_validate(pack, length)) return;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length) return;
  const uint8_t* pes = pack + at;
  const uint8_t id = pes_stream_id(pes);
  if (!pes_is_carried(id)) return;
  const bool isVideo = pes_is_video(id);
  const uint32_t pid = (isVideo ? Settings.VIDEO_PID : Settings.AUDIO_PID).Load();
  Relaxed<uint8_t>& continuity = isVideo ? VideoContinuity : AudioContinuity;

  // A PES that reaches past the pack is carried with the bytes present.
  size_t unit = pes_present_length(pes, length - at);
  const size_t headerLength = pes_header_length(pes);
  // The bytes to carry: the PES header, then its payload.
  UnitBytes bytes{pes, headerLength, pes + headerLength,
                  unit > headerLength ? unit - headerLength : 0};
  // Before anything of this pack goes out under the current version.
  NewVersionWhenTypesChange();

  // AC-3 in a program stream follows a 4-byte sub-stream header (sub-stream
  // 80 to 87, frame count, first access unit pointer). A transport stream
  // carries the AC-3 frames alone: with the header they would be cut in
  // the middle, so it is left out, and PES_packet_length with it.
  uint8_t header[kPesFixedHeader + 255];
  if (pes_is_private_stream_1(id) && AudioIsDolby() && bytes.tailLength >= kAc3SubStreamHeader &&
      (bytes.tail[0] & 0xF8) == 0x80 && pes_packet_length(pes) >= kAc3SubStreamHeader) {
    std::memcpy(header, pes, headerLength);
    pes_set_packet_length(header, pes_packet_length(pes) - kAc3SubStreamHeader);
    bytes = UnitBytes{header, headerLength, bytes.tail + kAc3SubStreamHeader,
                      bytes.tailLength - kAc3SubStreamHeader};
    unit -= kAc3SubStreamHeader;
  }

  // Video goes as one PES per picture, as broadcast encoders and ffmpeg send
  // it, not one per pack: a PES with no timestamp and no other optional field
  // continues the one before it, which declares no length (13818-1 allows
  // that for video). Demuxers hand on one buffer per PES, and GStreamer's
  // queue of a lone video stream holds only five. The run ends at a new
  // table version (a channel change, a filter start or a codec found).
  const uint32_t version = PsiVersion.Load();
  const bool continues = isVideo && OpenVideoPes.Load() == version &&
                         pes_has_optional_header(pes) && pes_flags(pes) == 0;
  if (continues) {
    bytes = UnitBytes{nullptr, 0, bytes.tail, bytes.tailLength};
    unit = bytes.tailLength;
  } else if (isVideo) {
    std::memcpy(header, pes, headerLength);
    pes_set_packet_length(header, 0);
    bytes.head = header;
  }

  if (Settings.AudioOnlyStream.Load()) PcrPid.Store(Settings.AUDIO_PID.Load());

  const uint32_t pcrPid = PcrPid.Load();
  const bool dropped = Settings.AudioOnlyStream.Load() && pid == Settings.VIDEO_PID.Load();
  // The PES's first packet carries the PCR when it is on the PCR PID and
  // fills a packet; otherwise a PCR-only packet does, when one is due.
  const bool carriesPcr = !dropped && pid == pcrPid && unit >= kTsPayloadMax;
  FillPcrGap(pcrPid, scr);

  const bool pcrStep = PcrStep(scr);
  const bool tables = SendTablesWhenDue(scr, pcrStep, pcrPid);
  if (!carriesPcr && (tables || LastPcrPid.Load() == kNoPcrPid || pcrStep ||
                      ClockDiff(scr, LastPcrScr.Load()) >= kPcrRefresh)) {
    SendPcrPacket(pcrPid, scr, pcrStep);
  }

  if (dropped) {
    OpenVideoPes.Store(kNoOpenPes);
    return;
  }
  if (isVideo) OpenVideoPes.Store(version);

  LastAudioScr.Store(scr);

  size_t from = 0;
  size_t remaining = unit;
  bool first = true;
  while (remaining > 0) {
    const uint8_t c = continuity.Load();
    size_t chunk = remaining < kTsPayloadMax ? remaining : kTsPayloadMax;
    // Cut as this stream has always been cut: a remainder of 181 to 183
    // bytes goes out as 180 and a last packet with the 1 to 3 bytes left,
    // so every adaptation field holds its flags and two stuffing bytes at
    // least. (Fields of 2, 1 or 0 bytes for 181 to 183 would be as valid.)
    if (chunk >= 181 && chunk <= 183) chunk = 180;
    const bool withPcr = first && carriesPcr && chunk == kTsPayloadMax;
    if (withPcr) chunk = kTsPayloadMax - 1 - kTsafFlagsSize - kTsafPcrSize;  // 176
    PacketCursor cursor(p);
    const bool adaptation = chunk < kTsPayloadMax;
    cursor.Header(pid, first && !continues, adaptation ? kTsAdaptationAndPayload : kTsPayloadOnly,
                  c);
    const uint64_t pcr = scr;
    if (adaptation && !cursor.AdaptationField(chunk, withPcr ? &pcr : nullptr, withPcr && pcrStep))
      return;
    uint8_t* to = cursor.Payload(chunk);
    if (to == nullptr) return;
    bytes.CopyOut(to, from, chunk);
    PacketBytesCopied.Add(chunk);
    continuity.Store(static_cast<uint8_t>(c + 1));  // only for a packet that goes out
    SendPacket(p, scr, withPcr);
    from += chunk;
    remaining -= chunk;
    first = false;
  }
}

}  // namespace nimbus
