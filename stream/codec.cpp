// Finding each stream's codec from its bytes (the rules: stream/codec.h).
#include "stream/codec.h"

#include <atomic>

#include "stream/audio_frame.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/sdp.h"

namespace nimbus {

Relaxed<uint8_t> VideoCodec{0};
Relaxed<uint8_t> AudioCodec{0};
Relaxed<uint8_t> VideoStreamId{0};
Relaxed<uint8_t> AudioStreamId{0};

namespace {

// Data thread only: the scans and the audio stream id being scanned.
CodecScan VideoScan;
CodecScan AudioScan;
uint8_t AudioScanId = 0;
std::atomic<bool> ForgetPending{false};

// Byte k of the window, 0 the newest.
inline uint8_t At(uint64_t window, unsigned k) {
  return static_cast<uint8_t>(window >> (8 * k));
}

// H.264 profile_idc values (ITU-T H.264 A.2 and annexes G, H).
bool KnownH264Profile(uint8_t p) {
  switch (p) {
    // clang-format off
    case 44: case 66: case 77: case 83: case 86: case 88: case 100: case 110:
    case 118: case 122: case 128: case 134: case 135: case 138: case 139: case 244:
      // clang-format on
      return true;
    default:
      return false;
  }
}
// H.264 level_idc values (table A-1); 9 is level 1b.
bool KnownH264Level(uint8_t l) {
  switch (l) {
    // clang-format off
    case 9: case 10: case 11: case 12: case 13: case 20: case 21: case 22: case 30:
    case 31: case 32: case 40: case 41: case 42: case 50: case 51: case 52: case 60:
    case 61: case 62:
      // clang-format on
      return true;
    default:
      return false;
  }
}

// The window ends with 00 00 01 and 4 more bytes: c0 (the start code's
// code byte or first NAL header byte) to c3.
Codec VideoAt(uint64_t w, bool notNal) {
  if (((w >> 32) & 0xFFFFFF) != 0x000001) return Codec::kUnknown;
  const uint8_t c0 = At(w, 3), c1 = At(w, 2), c2 = At(w, 1), c3 = At(w, 0);
  if (c0 == 0xB3) return Codec::kMpeg2Video;  // sequence_header_code
  // Near MPEG video's own codes (its extension start code follows every
  // MPEG-2 picture header), its slices are never taken for NAL units.
  if (notNal) return Codec::kUnknown;
  // HEVC: type(6) in c0, nuh_layer_id 0, nuh_temporal_id_plus1 not 0.
  const uint8_t hevcType = (c0 >> 1) & 0x3F;
  const bool layer0 = ((c0 & 1) == 0) && (c1 >> 3) == 0 && (c1 & 7) != 0;
  if (layer0 && (hevcType == 32 || hevcType == 33)) return Codec::kHevc;
  // H.264 SPS: nal_ref_idc not 0, type 7; profile_idc, constraint flags
  // with the two reserved bits 0, level_idc.
  if ((c0 & 0x1F) == 7 && (c0 & 0x60) != 0 && KnownH264Profile(c1) && (c2 & 0x03) == 0 &&
      KnownH264Level(c3))
    return Codec::kH264;
  return Codec::kUnknown;
}

// A frame header that ends the window: its codec and length (0 when none).
struct Header {
  Codec codec = Codec::kUnknown;
  uint32_t length = 0;
};

Header AudioAt(uint64_t w) {
  const uint8_t h[6] = {At(w, 5), At(w, 4), At(w, 3), At(w, 2), At(w, 1), At(w, 0)};
  if (h[0] == 0x0B && h[1] == 0x77) {
    const uint8_t bsid = h[5] >> 3;
    if (bsid <= 8) {
      const AudioFrame f = Ac3Frame(h);
      if (f.bytes > 0) return {Codec::kAc3, f.bytes};
    } else if (bsid >= 11 && bsid <= 16 && (h[2] >> 6) != 3) {
      // strmtyp(2) substreamid(3) frmsiz(11): words per frame less one.
      const uint32_t words = ((uint32_t{h[2]} & 7) << 8 | h[3]) + 1;
      return {Codec::kEac3, words * 2};
    }
    return {};
  }
  if (h[0] == 0xFF && (h[1] & 0xF6) == 0xF0) {
    // ADTS: syncword, ID, layer '00', protection_absent; then profile(2)
    // sampling_frequency_index(4) ... frame_length(13) over bytes 3 to 5.
    const uint32_t rateIndex = (h[2] >> 2) & 0x0F;
    const uint32_t length = (uint32_t{h[3]} & 3) << 11 | uint32_t{h[4]} << 3 | h[5] >> 5;
    const uint32_t header = (h[1] & 1) ? 7 : 9;
    if (rateIndex < 13 && length > header) return {Codec::kAacAdts, length};
    return {};
  }
  if (h[0] == 0xFF && (h[1] & 0xE0) == 0xE0) {
    const AudioFrame f = MpegAudioFrame(h);
    if (f.bytes == 0) return {};
    return {mpa_version_id(h) == 3 ? Codec::kMpeg1Audio : Codec::kMpeg2Audio, f.bytes};
  }
  if (h[0] == 0x56 && (h[1] & 0xE0) == 0xE0) {
    // LOAS AudioSyncStream: syncword 0x2B7(11), audioMuxLengthBytes(13).
    const uint32_t length = ((uint32_t{h[1]} & 0x1F) << 8 | h[2]) + 3;
    if (length > 3) return {Codec::kAacLatm, length};
  }
  return {};
}

bool IsVideo(Codec c) {
  return c == Codec::kMpeg2Video || c == Codec::kH264 || c == Codec::kHevc;
}

}  // namespace

void ResetCodecScan(CodecScan& scan) {
  scan = CodecScan{};
}

Codec ScanVideo(CodecScan& scan, const uint8_t* p, size_t n) {
  uint64_t w = scan.window;
  Codec found = Codec::kUnknown;
  for (size_t i = 0; i < n; ++i) {
    w = (w << 8) | p[i];
    if (((w >> 32) & 0xFFFFFF) != 0x000001) continue;
    const uint64_t end = scan.position + i + 1;
    // forbidden_zero_bit set: MPEG video.
    if (At(w, 3) & 0x80) scan.mpegCodeAt = end;
    const bool notNal = scan.mpegCodeAt != 0 && end - scan.mpegCodeAt < kNalQuiet;
    const Codec c = VideoAt(w, notNal);
    if (c != Codec::kUnknown) found = c;
  }
  scan.window = w;
  scan.position += n;
  return found;
}

Codec ScanAudio(CodecScan& scan, const uint8_t* p, size_t n) {
  constexpr uint64_t kHeaderBytes = 6;
  uint64_t w = scan.window;
  for (size_t i = 0; i < n; ++i) {
    w = (w << 8) | p[i];
    const uint64_t end = scan.position + i + 1;
    if (end < kHeaderBytes) continue;
    const Header h = AudioAt(w);
    if (h.length == 0) continue;
    const uint64_t start = end - kHeaderBytes;
    for (const CodecScan::Expect& e : scan.expects) {
      if (e.codec == h.codec && e.at == start) {
        scan.window = w;
        scan.position += i + 1;
        return h.codec;
      }
    }
    scan.expects[scan.next] = {h.codec, start + h.length};
    scan.next = (scan.next + 1) % CodecScan::kExpects;
  }
  scan.window = w;
  scan.position += n;
  return Codec::kUnknown;
}

void FindCodecs(const uint8_t* pack, size_t length) {
  if (ForgetPending.exchange(false, std::memory_order_relaxed)) {
    ResetCodecScan(VideoScan);
    ResetCodecScan(AudioScan);
    AudioScanId = 0;
    VideoCodec.Store(0);
    AudioCodec.Store(0);
    VideoStreamId.Store(0);
    AudioStreamId.Store(0);
  }
  if (!ps_validate(pack, length)) return;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length) return;
  const uint8_t* pes = pack + at;
  const uint8_t id = pes_stream_id(pes);
  const uint8_t* payload = pes + pes_header_length(pes);
  size_t n = pes_present_payload_length(pes, length - at);
  if (pes_is_video(id)) {
    VideoStreamId.Store(id);
    const Codec c = ScanVideo(VideoScan, payload, n);
    if (IsVideo(c) && VideoCodec.Load() != static_cast<uint8_t>(c))
      VideoCodec.Store(static_cast<uint8_t>(c));
    return;
  }
  if (!pes_is_audio(id) && !pes_is_private_stream_1(id)) return;
  AudioStreamId.Store(id);
  if (AudioCodec.Load() != 0) return;
  if (id != AudioScanId) {
    ResetCodecScan(AudioScan);
    AudioScanId = id;
  }
  // Sub-stream 80 to 87 (AC-3), frame count, first access unit pointer.
  if (pes_is_private_stream_1(id) && n >= 4 && (payload[0] & 0xF8) == 0x80) {
    payload += 4;
    n -= 4;
  }
  const Codec c = ScanAudio(AudioScan, payload, n);
  if (c != Codec::kUnknown && !IsVideo(c)) AudioCodec.Store(static_cast<uint8_t>(c));
}

void ForgetCodecs() {
  ForgetH264ParameterSets();
  VideoCodec.Store(0);
  AudioCodec.Store(0);
  ForgetPending.store(true, std::memory_order_relaxed);
}

StreamType VideoStreamType() {
  switch (static_cast<Codec>(VideoCodec.Load())) {
    case Codec::kH264:
      return StreamType::kH264;
    case Codec::kHevc:
      return StreamType::kHevc;
    default:
      return StreamType::kMpeg2Video;
  }
}

StreamType AudioStreamTypeFound() {
  const auto host = static_cast<StreamType>(AudioStreamType.Load());
  const bool hostNamesMpeg = host == StreamType::kMpeg1Audio || host == StreamType::kMpeg2Audio;
  switch (static_cast<Codec>(AudioCodec.Load())) {
    case Codec::kMpeg1Audio:
      return hostNamesMpeg ? host : StreamType::kMpeg1Audio;
    case Codec::kMpeg2Audio:
      return hostNamesMpeg ? host : StreamType::kMpeg2Audio;
    case Codec::kAacAdts:
      return StreamType::kAacAdts;
    case Codec::kAacLatm:
      return StreamType::kAacLatm;
    case Codec::kAc3:
    case Codec::kEac3:
      return StreamType::kPrivatePes;
    default:
      return host;
  }
}

bool AudioIsDolby() {
  const auto c = static_cast<Codec>(AudioCodec.Load());
  if (c == Codec::kUnknown) return AudioIsAc3.Load() != 0;
  return c == Codec::kAc3 || c == Codec::kEac3;
}

bool AudioIsEac3() {
  return static_cast<Codec>(AudioCodec.Load()) == Codec::kEac3;
}

}  // namespace nimbus
