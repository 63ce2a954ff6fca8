// Each stream's codec, found from the bytes of its elementary stream.
//
// Video: start codes 00 00 01 and the byte(s) after them. An MPEG video
// sequence header (B3) is MPEG-2 video; an H.264 SPS (NAL type 7 with a known
// profile_idc and level_idc) is H.264; an HEVC VPS or SPS (NAL types 32, 33
// in layer 0) is HEVC. A code byte with its top bit set is no NAL header; an
// HEVC header in layer 0 would be an MPEG video slice with the forbidden
// quantiser_scale_code 0; an MPEG video slice whose bytes read like an SPS
// comes within a picture, after MPEG video's own codes, where no NAL header
// is taken.
//
// Audio: two frame headers of one kind in a row, the second where the
// first frame's length says, so that a chance sync word inside a frame is
// not taken: MPEG audio, AAC in ADTS, AAC in LATM (LOAS), AC-3 and E-AC-3
// (bsid up to 8, and 11 to 16). In private stream 1 the 4-byte sub-stream
// header in front of each PES payload is passed over.
//
// The scan keeps a window of the last bytes of the stream, so start codes
// and frame headers split across PES packets or packs are found, and it
// never reads outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/state.h"
#include "stream/psi.h"

namespace nimbus {

enum class Codec : uint8_t {
  kUnknown = 0,
  kMpeg2Video,
  kH264,
  kHevc,
  kMpeg1Audio,  // MPEG-1 audio layers I to III
  kMpeg2Audio,  // the lower sampling rates of ISO/IEC 13818-3 (and 2.5)
  kAacAdts,
  kAacLatm,
  kAc3,
  kEac3,
};

// The scan of one stream, carried from one PES to the next.
struct CodecScan {
  uint64_t window = ~uint64_t{0};  // the last 8 bytes, the newest lowest
  uint64_t position = 0;           // bytes scanned
  // Frame headers seen, each with the position where the next should be.
  struct Expect {
    Codec codec;
    uint64_t at;
  };
  static constexpr size_t kExpects = 8;
  Expect expects[kExpects] = {};
  size_t next = 0;
  // Where the last start code with a code byte of 0x80 or more ended (MPEG
  // video, not NAL units, whose forbidden_zero_bit is 0); 0 for none. For
  // kNalQuiet bytes after one, no NAL header is taken.
  uint64_t mpegCodeAt = 0;
};

// MPEG video carries such a code with every picture; a stream without one
// for this long is no MPEG video (any more).
constexpr uint64_t kNalQuiet = 1 << 20;

void ResetCodecScan(CodecScan& scan);
// Scans n bytes of video payload; the codec of the last deciding code in
// them (kUnknown when none). Video is scanned on after its codec is found,
// so that a stream that changes codec, or a stale pack of the service
// before, is put right: the deciding codes of the three codecs cannot occur
// in either of the others.
Codec ScanVideo(CodecScan& scan, const uint8_t* p, size_t n);
// Scans n bytes of audio payload (without any sub-stream header).
Codec ScanAudio(CodecScan& scan, const uint8_t* p, size_t n);

// What was found of the current service, kUnknown until then. Written by
// the data thread; read by any.
extern Relaxed<uint8_t> VideoCodec;
extern Relaxed<uint8_t> AudioCodec;
// The stream ids the codecs were found on (0 until then).
extern Relaxed<uint8_t> VideoStreamId;
extern Relaxed<uint8_t> AudioStreamId;

// Looks at the first PES of a validated pack: video always, audio until
// its codec is known. Data thread only; no allocation.
void FindCodecs(const uint8_t* pack, size_t length);
// The service changes: the next pack starts the search again. Any thread.
void ForgetCodecs();

// stream_type of the video and audio entries: what was found, or the
// tables as before (MPEG-2 video; the host's audio type) until then. For
// MPEG audio the host's type stands where it names one (3 or 4).
StreamType VideoStreamType();
StreamType AudioStreamTypeFound();
// The audio is AC-3 or E-AC-3 in private stream 1, found or (until found)
// named by the host; E-AC-3 only when found.
bool AudioIsDolby();
bool AudioIsEac3();

}  // namespace nimbus
