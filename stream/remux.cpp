// Transport-stream remultiplexer: PAT and PMT about every 100 ms of stream
// time, then the pack's first PES cut into 188-byte packets.
#include "stream/remux.h"

#include <cstring>

#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/sender.h"
#include "stream/stream_state.h"
#include "stream/ts.h"

namespace nimbus {

Relaxed<uint8_t> PsiContinuity{0};
Relaxed<uint8_t> AudioContinuity{0};
Relaxed<uint8_t> VideoContinuity{0};
Relaxed<uint64_t> LastPcrScr{0};

namespace {

constexpr uint64_t kPsiInterval = 9000;  // 100 ms at 90 kHz
// A PCR at least this often (50 ms), so that with the spacing of the packs
// the gap stays within the 100 ms that receivers may rely on.
constexpr uint64_t kPcrRefresh = 4500;
constexpr uint16_t kTransportStreamId = 0x1234;
constexpr uint8_t kVideoStreamType = 0x02;

uint32_t CrcTable[256];

// Packet with only an adaptation field of stuffing in front of a section of
// sectionBytes at the end; returns where the section (its pointer_field)
// starts.
uint8_t* StartPsiPacket(uint8_t* p, uint32_t pid, size_t sectionBytes) {
  std::memset(p, 0xFF, kTsPacketSize);
  ts_set_header(p, pid, true);
  ts_set_control_and_counter(p, kAdaptationAndPayload, PsiContinuity);
  // Adaptation field, pointer_field, section: 188 - 4 header bytes.
  const size_t adaptation = kTsPayloadMax - 1 - 1 - sectionBytes;
  ts_set_adaptation_field_length(p, static_cast<uint8_t>(adaptation));
  ts_set_adaptation_flags(p, 0x00);
  uint8_t* pointer = p + kTsHeaderSize + 1 + adaptation;
  pointer[0] = 0x00;
  return pointer + 1;
}

void BuildPat(uint8_t* p) {
  constexpr uint32_t kSectionLength = 13;
  uint8_t* s = StartPsiPacket(p, 0, 3 + kSectionLength);
  psi_set_section_header(s, 0x00, kSectionLength);
  put_be16(s + 3, kTransportStreamId);
  s[5] = psi_version_byte(PsiVersion, CurrentNext);
  s[6] = 0x00;
  s[7] = 0x00;
  put_be16(s + 8, ProgramNumber);
  psi_put_pid(s + 10, Settings.PMT_PID);
  put_be32(s + 12, SectionCrc(s));
}

void BuildPmt(uint8_t* p) {
  const uint8_t kind = ServiceKind;
  const bool audioOnly = Settings.AudioOnlyStream != 0;
  bool video = false, audio = false;
  if (kind == 33) {
    video = !audioOnly;
    audio = true;
  } else if (kind == 32) {
    video = !audioOnly;
  } else if (kind == 14) {
    audio = true;
  }
  const uint32_t entries = (video ? 1u : 0u) + (audio ? 1u : 0u);
  const uint32_t sectionLength = 13 + 5 * entries;
  const uint32_t pmtPid = Settings.PMT_PID;
  uint8_t* s = StartPsiPacket(p, pmtPid, 3 + sectionLength);
  psi_set_section_header(s, 0x02, sectionLength);
  put_be16(s + 3, ProgramNumber);
  s[5] = psi_version_byte(PsiVersion, CurrentNext);
  s[6] = 0x00;
  s[7] = 0x00;
  psi_put_pid(s + 8, PcrPid);
  s[10] = 0xF0;
  s[11] = 0x00;
  uint8_t* e = s + 12;
  auto entry = [&e](uint8_t streamType, uint32_t pid) {
    e[0] = streamType;
    psi_put_pid(e + 1, pid);
    e[3] = 0xF0;
    e[4] = 0x00;
    e += 5;
  };
  if (video) entry(kVideoStreamType, Settings.VIDEO_PID);
  if (audio) entry(AudioStreamType, Settings.AUDIO_PID);
  put_be32(e, SectionCrc(s));
}

// An adaptation-only packet on the PCR PID that carries just a PCR. Its
// continuity counter repeats the PID's last one, as a packet without
// payload must.
void BuildPcrPacket(uint8_t* p, uint32_t pid, uint8_t lastCounter, uint64_t scr) {
  std::memset(p, 0xFF, kTsPacketSize);
  ts_set_header(p, pid, false);
  ts_set_control_and_counter(p, kAdaptationOnly, lastCounter);
  ts_set_adaptation_field_length(p, 183);
  ts_set_adaptation_flags(p, kAdaptationPcrFlag);
  ts_set_pcr(p, scr);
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

uint32_t SectionCrc(const uint8_t* tableId) {
  const uint32_t length = psi_section_length(tableId);
  const uint32_t count = length >= 1 ? length - 1 : 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; ++i) crc = CrcTable[(crc >> 24) ^ tableId[i]] ^ (crc << 8);
  return crc;
}

void RemuxToTs(const uint8_t* pack, size_t length, uint64_t scr) {
  RtpPayloadType = 33;
  uint8_t* p = TsPacketBuffer;
  if (p == nullptr || !ps_validate(pack, length)) return;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length) return;
  const uint8_t* pes = pack + at;
  const uint8_t id = pes_stream_id(pes);
  if (!pes_is_carried(id)) return;
  const bool isVideo = pes_is_video(id);
  const uint32_t pid = isVideo ? Settings.VIDEO_PID : Settings.AUDIO_PID;
  Relaxed<uint8_t>& continuity = isVideo ? VideoContinuity : AudioContinuity;

  // A PES that reaches past the pack is carried with the bytes present.
  const size_t unit = pes_present_length(pes, length - at);

  if (Settings.AudioOnlyStream) PcrPid = Settings.AUDIO_PID.Load();

  if (LastPsiScr + kPsiInterval < scr || scr == 0) {
    LastPsiScr = scr;
    BuildPat(p);
    SendToGroup(p, kTsPacketSize, scr, false, 0);
    BuildPmt(p);
    SendToGroup(p, kTsPacketSize, scr, false, 0);
    PsiContinuity = static_cast<uint8_t>(PsiContinuity + 1);
  }

  const uint32_t pcrPid = PcrPid;
  const bool dropped = Settings.AudioOnlyStream && pid == Settings.VIDEO_PID;
  // Packs that carry no PCR of their own (audio, small PES) still keep the
  // PCR within 100 ms, with a PCR-only packet.
  const bool carriesPcr = !dropped && pid == pcrPid && unit >= kTsPayloadMax;
  if (carriesPcr) {
    LastPcrScr = scr;
  } else if (scr - LastPcrScr >= kPcrRefresh || scr < LastPcrScr) {
    LastPcrScr = scr;
    const bool onVideo = pcrPid == Settings.VIDEO_PID;
    const uint8_t last = static_cast<uint8_t>((onVideo ? VideoContinuity : AudioContinuity) - 1);
    BuildPcrPacket(p, pcrPid, last, scr);
    SendToGroup(p, kTsPacketSize, scr, false, 0);
  }

  if (dropped) return;

  LastAudioScr = scr;

  const uint8_t* from = pes;
  size_t remaining = unit;
  bool first = true;
  ts_set_header(p, pid, true);
  while (remaining > 0) {
    const uint8_t c = continuity;
    continuity = static_cast<uint8_t>(c + 1);
    ts_set_control_and_counter(p, kAdaptationPayloadOnly, c);
    size_t chunk = remaining < kTsPayloadMax ? remaining : kTsPayloadMax;
    // 1 to 3 bytes left over go into one more packet with an adaptation
    // field, rather than a packet short of the minimum.
    if (chunk >= 181 && chunk <= 183) chunk = 180;
    if (chunk < kTsPayloadMax) {
      ts_set_control_and_counter(p, kAdaptationAndPayload, c);
      ts_set_adaptation_field_length(p, static_cast<uint8_t>(183 - chunk));
      ts_set_adaptation_flags(p, 0x00);
      std::memset(p + 6, 0xFF, kTsPacketSize - chunk - 6);
    } else if (first && pid == pcrPid) {
      ts_set_control_and_counter(p, kAdaptationAndPayload, c);
      ts_set_adaptation_field_length(p, 7);
      ts_set_adaptation_flags(p, kAdaptationPcrFlag);
      ts_set_pcr(p, scr);
      chunk = 176;
    }
    std::memcpy(p + kTsPacketSize - chunk, from, chunk);
    PacketBytesCopied.Add(chunk);
    // Over RTP the pack clock is the packets' sending time (RFC 2250 2).
    SendToGroup(p, kTsPacketSize, scr, false, 0);
    from += chunk;
    remaining -= chunk;
    first = false;
    ts_clear_unit_start(p);
  }
}

}  // namespace nimbus
