// Elementary-stream packetiser: the first PES of a pack cut into RTP pieces
// with RFC 2250 payload headers, or into small program-stream packs.
#include "stream/packetise.h"

#include <cstring>

#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/rtp2250.h"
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

// Over plain UDP no datagram is larger than this: 7 transport packets, what
// common receivers (VLC among them) read whole at first.
constexpr size_t kUdpDatagramMax = 7 * 188;

// Offset of the first picture start code (00 00 01 00) in the n bytes at q,
// or n: the picture a PES's PTS and DTS belong to.
size_t FirstPictureStart(const uint8_t* q, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i)
    if (q[i] == 0 && q[i + 1] == 0 && q[i + 2] == 1 && q[i + 3] == kCodePicture) return i;
  return n;
}

// Moves the end of a video piece of n bytes (fewer than remain) to the last
// start code of the most preferred class seen at offsets 1 to n - 4.
size_t CutAtStartCode(const uint8_t* q, size_t n) {
  enum { kSequence, kGroup, kPicture, kSlice, kOther, kClasses };
  size_t last[kClasses] = {0, 0, 0, 0, 0};
  for (size_t i = 1; i + 4 <= n; ++i) {
    if (q[i] != 0 || q[i + 1] != 0 || q[i + 2] != 1) continue;
    const uint8_t code = q[i + 3];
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
    last[cls] = i;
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
      LastTemporalReference = 0;
      LastPictureType = 0;
      LastVectorCodes = 0;
    } else if (code == kCodePicture) {
      const uint8_t picture[9] = {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8)};
      LastTemporalReference = mpv_temporal_reference(picture);
      flags |= kVideoFlagB | kVideoFlagAn | kVideoFlagN;
      const uint8_t type = mpv_picture_coding_type(picture);
      LastPictureType = type;
      if (type == 2)
        LastVectorCodes = mpv_forward_codes(picture);
      else if (type == 3)
        LastVectorCodes =
            static_cast<uint8_t>(mpv_forward_codes(picture) | mpv_backward_codes(picture));
      else
        LastVectorCodes = 0;
    }
  }
  if (n < r && n + 4 <= r && mpv_is_start_code(q + n)) {
    const uint8_t next = q[n + 3];
    if (next == kCodeSequenceHeader || next == kCodeGroup || next == kCodePicture)
      flags |= kVideoFlagE;
  }
  rtp2250_set_video_header(header, LastTemporalReference, flags, LastPictureType, LastVectorCodes);
}

}  // namespace

void PacketiseEs(const uint8_t* pack, size_t length, uint64_t scr) {
  if (!ps_validate(pack, length)) return;
  const size_t at = ps_first_pes(pack, length);
  if (at >= length) return;
  const uint8_t* pes = pack + at;
  const uint8_t id = pes_stream_id(pes);
  const bool rtp = Settings.mcProto == 1;

  Kind kind;
  uint64_t increment;
  uint32_t session = 0;
  if (pes_is_audio(id)) {
    kind = Kind::Audio;
    RtpPayloadType = 14;
    increment = (scr - LastAudioScr) / 4;
    LastAudioScr = scr;
  } else if (pes_is_video(id)) {
    kind = Kind::Video;
    RtpPayloadType = 32;
    increment = (scr - LastVideoScr) / 4;
    LastVideoScr = scr;
    session = 1;
    if (Settings.AudioOnlyStream) return;
  } else if (pes_is_private_stream_1(id)) {
    kind = Kind::Private;
    RtpPayloadType = 96;
    increment = scr - LastAudioScr;
    LastAudioScr = scr;
  } else {
    return;
  }

  const size_t headerLength = pes_header_length(pes);
  // Only the payload bytes that are really in the pack are carried.
  const size_t payloadLength = pes_present_payload_length(pes, length - at);
  const uint8_t* payload = pes + headerLength;
  const uint32_t limit = DatagramLimit;
  size_t pieceSize = limit > 100 ? limit - 100 : 0;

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
      RtpMarker = 1;
    } else if (kind == Kind::Private) {
      std::memcpy(buffer, kRtpPrivateHeader, kRtpPrivateHeaderSize);
      headers = kRtpPrivateHeaderSize;
      RtpMarker = 1;
    } else {
      headers = kRtpVideoHeaderSize;
      RtpMarker = 0;
    }
  } else {
    if (kind == Kind::Audio) pieceSize = payloadLength / (HostIsV5 ? 5 : 4);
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
    if (rtp) {
      if (kind == Kind::Video) FillVideoHeader(buffer, q, piece, remaining);
      std::memcpy(buffer + headers, q, piece);
      PieceBytesCopied.Add(piece);
      SendToGroup(buffer, headers + piece, increment, true, session);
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
      SendToGroup(buffer, headers + piece, 0, flush, 0);
      if (flush) pending = 0;
    }
    done += piece;
    piece = next;
    RtpMarker = (kind == Kind::Video && payloadLength - done <= pieceSize) ? 1 : 0;
  }
}

}  // namespace nimbus
