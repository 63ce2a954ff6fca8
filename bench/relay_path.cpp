// The per-pack path in one process, against the fake host: feeds a program
// stream file to IngestPack with the broadcast running and counts, after a
// warm-up, the heap allocations made and the bytes copied on the way from
// the pack to the datagram.
//
//   relay_path FILE TS|ES UDP|RTP PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "plugin/state.h"
#include "stream/ingest.h"
#include "stream/pes.h"
#include "stream/ps.h"
#include "stream/psi.h"
#include "stream/remux.h"
#include "stream/sender.h"
#include "stream/stream_state.h"

extern "C" {
// These are glibc's own entry points. The replacements below forward to them, since calling malloc
// from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Both are constant-initialized, so allocations made by static constructors before main already
// find Counting false.
std::atomic<bool> Counting{false};
std::atomic<uint64_t> Allocations{0};
}  // namespace

// Replaces malloc for the whole process, so calls from every thread count, and so does operator
// new where the C++ library builds it on malloc.
extern "C" void* malloc(size_t n) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
  return __libc_calloc(n, m);
}
// Counts one per call, whether the block grows in place or moves.
extern "C" void* realloc(void* p, size_t n) {
  if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
  __libc_free(p);
}

using namespace nimbus;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: relay_path FILE TS|ES UDP|RTP PORT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) {
    std::fprintf(stderr, "relay_path: cannot read %s\n", argv[1]);
    return 1;
  }
  const bool ts = std::string(argv[2]) == "TS";
  const bool rtp = std::string(argv[3]) == "RTP";
  fakehost::Reset();
  Settings.mcStreamType.Store(ts ? 1 : 0);
  Settings.mcProto.Store(rtp ? 1 : 0);
  Settings.Set(TextKey::UDPAddress, "127.0.0.1");
  Settings.Set(TextKey::UDPPort, argv[4]);
  SetUpSender();
  BuildCrcTable();
  if (DatagramLimit.Load() == 0) {
    std::fprintf(stderr, "relay_path: the sender did not come up (ports 10000-10003)\n");
    return 1;
  }
  ServiceKind.Store(Service::kAudioVideo);
  PcrPid.Store(Settings.VIDEO_PID.Load());
  AudioStreamType.Store(static_cast<uint8_t>(StreamType::kMpeg1Audio));
  ToggleBroadcast();

  // Packs, cut at every pack start code.
  std::vector<std::pair<size_t, size_t>> packs;
  size_t start = 0;
  for (size_t i = 4; i + 4 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xBA) {
      packs.push_back({start, i - start});
      start = i;
    }
  }
  packs.push_back({start, data.size() - start});

  const size_t warmUp = packs.size() / 20;
  uint64_t pesBytes = 0, payloadBytes = 0, packBytes = 0, packsCounted = 0;
  for (size_t k = 0; k < packs.size(); ++k) {
    const uint8_t* p = data.data() + packs[k].first;
    const size_t n = packs[k].second;
    if (k == warmUp) {
      PackBytesCopied.Store(0);
      PacketBytesCopied.Store(0);
      PieceBytesCopied.Store(0);
      DatagramBytesCopied.Store(0);
      DatagramSendCalls.Store(0);
      DatagramsSent.Store(0);
      Counting = true;
    }
    if (k >= warmUp && ps_validate(p, n)) {
      packBytes += n;
      const size_t at = ps_first_pes(p, n);
      if (at < n && pes_is_carried(pes_stream_id(p + at))) {
        pesBytes += pes_present_length(p + at, n - at);
        payloadBytes += pes_present_payload_length(p + at, n - at);
        ++packsCounted;
      }
    }
    IngestPack(reinterpret_cast<uintptr_t>(p), n, 0);
  }
  Counting = false;
  const uint64_t allocations = Allocations;
  std::printf("per-pack path, %s over %s, %llu packs after warm-up:\n", ts ? "TS" : "ES",
              rtp ? "RTP" : "UDP", static_cast<unsigned long long>(packsCounted));
  std::printf("  heap allocations: %llu (%.3f per pack)\n",
              static_cast<unsigned long long>(allocations),
              packsCounted ? double(allocations) / double(packsCounted) : 0.0);
  const uint64_t carried = ts ? pesBytes : payloadBytes;
  // The one copy of every pack, whose clocks are moved in place there.
  std::printf("  pack bytes in: %llu; copied into the retimed pack: %.3f per byte\n",
              static_cast<unsigned long long>(packBytes),
              packBytes ? double(PackBytesCopied.Load()) / double(packBytes) : 0.0);
  std::printf("  %s bytes in: %llu\n", ts ? "PES" : "payload",
              static_cast<unsigned long long>(carried));
  std::printf("  copied into TS packets: %.3f per byte\n",
              carried ? double(PacketBytesCopied.Load()) / double(carried) : 0.0);
  std::printf("  copied into pieces:     %.3f per byte\n",
              carried ? double(PieceBytesCopied.Load()) / double(carried) : 0.0);
  std::printf("  appended to datagrams:  %.3f per byte (headers and tables included)\n",
              carried ? double(DatagramBytesCopied.Load()) / double(carried) : 0.0);
  Settings.AlwaysBroadcast.Store(0);
  ToggleBroadcast();
  std::printf("  datagrams: %llu in %llu send calls (%.1f per call; segmentation %s)\n",
              static_cast<unsigned long long>(DatagramsSent.Load()),
              static_cast<unsigned long long>(DatagramSendCalls.Load()),
              DatagramSendCalls.Load()
                  ? double(DatagramsSent.Load()) / double(DatagramSendCalls.Load())
                  : 0.0,
              UdpSegmentation ? "on" : "off");
  CloseSender();
  return 0;
}
