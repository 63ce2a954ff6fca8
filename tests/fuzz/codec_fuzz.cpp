// The codec detectors on arbitrary bytes. Byte 0 chooses the chunk size (1
// to 255 bytes, 0: all at once); the rest is an elementary stream, scanned
// as video and as audio, whole and in chunks, and it is also handed to
// FindCodecs as one pack. What is found (the last video codec, the first
// audio codec) must not depend on where the stream was cut, and every chunk
// is a heap block of its exact size, so that ASan sees any read past it.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stream/codec.h"

using namespace nimbus;

namespace {

// Video: the last codec found; audio: the first.
template <typename Scan>
Codec Chunked(Scan scanOne, bool last, const uint8_t* data, size_t size, size_t chunk) {
  CodecScan scan;
  Codec found = Codec::kUnknown;
  for (size_t at = 0; at < size || (size == 0 && at == 0);) {
    const size_t n = std::min(chunk, size - at);
    std::unique_ptr<uint8_t[]> block(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(block.get(), data + at, n);
    const Codec c = scanOne(scan, block.get(), n);
    if (c != Codec::kUnknown) {
      found = c;
      if (!last) break;
    }
    if (n == 0) break;
    at += n;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  ++data;
  --size;
  for (auto scanOne : {&ScanVideo, &ScanAudio}) {
    const bool last = scanOne == &ScanVideo;
    const Codec whole = Chunked(scanOne, last, data, size, size > 0 ? size : 1);
    const Codec cut = Chunked(scanOne, last, data, size, chunk);
    if (whole != cut) std::abort();
    if (static_cast<uint8_t>(whole) > static_cast<uint8_t>(Codec::kEac3)) std::abort();
  }
  ForgetCodecs();
  std::unique_ptr<uint8_t[]> pack(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(pack.get(), data, size);
  FindCodecs(pack.get(), size);
  FindCodecs(pack.get(), size);
  if (VideoCodec.Load() > static_cast<uint8_t>(Codec::kEac3) ||
      AudioCodec.Load() > static_cast<uint8_t>(Codec::kEac3))
    std::abort();
  return 0;
}
