// State that the stream folder shares among its own files (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"
#include "plugin/state.h"
#include "stream/rtp_session.h"

namespace nimbus {

// Over RTP, DatagramBuffer keeps this much room in front of the datagram,
// so that the RTP header is built there and the payload is never copied
// again.
constexpr size_t kDatagramHeadroom = 12;
// Datagrams wait at most this long to go out together in one send.
constexpr uint64_t kBatchDelayUs = 10000;

// Where the next datagram is collected: inside the batch of datagrams that
// wait to go out together, DatagramLimit bytes.
extern uint8_t* DatagramBuffer;
extern size_t DatagramCapacity;  // room of one datagram
extern Relaxed<uint32_t> DatagramLength;
extern uint8_t* TsPacketBuffer;  // 188 bytes
extern sockaddr_in GroupAddress;

extern Relaxed<uint8_t> PsiContinuity;
extern Relaxed<uint8_t> AudioContinuity;
extern Relaxed<uint8_t> VideoContinuity;
// The last PCR sent (on the output clock) and its PID; kNoPcrPid until the
// first. They run on across filter starts, as the output clock does.
constexpr uint32_t kNoPcrPid = 0x2000;
extern Relaxed<uint64_t> LastPcrScr;
extern Relaxed<uint32_t> LastPcrPid;
// The table version under which the video PES that later packs may continue
// was started; kNoOpenPes when none is open.
constexpr uint32_t kNoOpenPes = 0x100;
extern Relaxed<uint32_t> OpenVideoPes;
// What the PMT declared (stream types and descriptor, one value) and under
// which table version; a found codec that changes it advances the version.
extern Relaxed<uint32_t> DeclaredTypes;
extern Relaxed<uint32_t> DeclaredVersion;
// TS packets sent since the last one with a PCR.
extern Relaxed<uint32_t> PacketsSincePcr;
extern Relaxed<uint16_t> LastTemporalReference;
extern Relaxed<uint8_t> LastPictureType;
extern Relaxed<uint8_t> LastVectorCodes;

// Local port bases of the two RTP sessions: 10000 and 10002. Tests that run
// side by side move them to free ports.
extern Relaxed<uint16_t> MainPortBase;
extern Relaxed<uint16_t> VideoPortBase;

// Bytes the per-pack path copies, for the benchmark's check of how often a
// payload byte is copied: into the one writable copy of the pack (retimed
// there in place), into a transport packet, into a piece, and into the
// datagram.
extern Relaxed<uint64_t> PackBytesCopied;
extern Relaxed<uint64_t> PacketBytesCopied;
extern Relaxed<uint64_t> PieceBytesCopied;
extern Relaxed<uint64_t> DatagramBytesCopied;
// Send calls made for datagrams, and datagrams that left.
extern Relaxed<uint64_t> DatagramSendCalls;
extern Relaxed<uint64_t> DatagramsSent;
// Whether a run of datagrams goes in one segmented send; found at set-up,
// turned off when the system refuses, and by tests. Under SendLock.
extern bool UdpSegmentation;

}  // namespace nimbus
