// State that the stream folder shares among its own files (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"
#include "plugin/state.h"

namespace nimbus {

// DatagramBuffer keeps this much room in front of the datagram, so that an
// RTP header can be built there and the payload is never copied again.
constexpr size_t kDatagramHeadroom = 12;

extern uint8_t* DatagramBuffer;  // DatagramLimit bytes after the headroom
extern size_t DatagramCapacity;  // bytes allocated after the headroom
extern Relaxed<uint32_t> DatagramLength;
extern uint8_t* TsPacketBuffer;  // 188 bytes
extern sockaddr_in GroupAddress;

extern Relaxed<uint8_t> PsiContinuity;
extern Relaxed<uint8_t> AudioContinuity;
extern Relaxed<uint8_t> VideoContinuity;
// SCR of the last PCR sent.
extern Relaxed<uint64_t> LastPcrScr;
extern Relaxed<uint16_t> LastTemporalReference;
extern Relaxed<uint8_t> LastPictureType;
extern Relaxed<uint8_t> LastVectorCodes;

// Local port bases of the two RTP sessions: 10000 and 10002. Tests that run
// side by side move them to free ports.
extern Relaxed<uint16_t> MainPortBase;
extern Relaxed<uint16_t> VideoPortBase;

// Bytes the per-pack path copies, for the benchmark's check of how often a
// payload byte is copied: into a transport packet, into a piece, and into
// the datagram.
extern Relaxed<uint64_t> PacketBytesCopied;
extern Relaxed<uint64_t> PieceBytesCopied;
extern Relaxed<uint64_t> DatagramBytesCopied;

// Test seam: when set, SendToGroup hands every unit here instead of
// collecting and sending it. Unit tests of the remultiplexer and the
// packetiser read their output through it.
using UnitTap = void (*)(const uint8_t* bytes, size_t count, uint64_t increment, bool flush,
                         uint32_t session);
extern Relaxed<UnitTap> SendToGroupTap;

}  // namespace nimbus
