// The H.264 parameter sets of the stream, kept for the session description.
#include "stream/sdp.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "stream/rtp6184.h"

namespace nimbus {
namespace {

constexpr size_t kSetMax = 256;

struct ParameterSet {
  uint8_t bytes[kSetMax];
  size_t size = 0;
};

std::mutex SetsLock;
// The last SPS and PPS of the stream, under SetsLock.
ParameterSet Sps;
ParameterSet Pps;

}  // namespace

void KeepH264ParameterSet(const uint8_t* unit, size_t n) {
  if (n < 1 || n > kSetMax) return;
  const uint8_t type = h264_nal_type(unit[0]);
  // An SPS must hold profile_idc, the constraint flags and level_idc.
  if (type != kNalPps && !(type == kNalSps && n >= 4)) return;
  ParameterSet& set = type == kNalSps ? Sps : Pps;
  std::lock_guard<std::mutex> lock(SetsLock);
  if (set.size == n && std::memcmp(set.bytes, unit, n) == 0) return;
  std::memcpy(set.bytes, unit, n);
  set.size = n;
}

void ForgetH264ParameterSets() {
  std::lock_guard<std::mutex> lock(SetsLock);
  Sps.size = 0;
  Pps.size = 0;
}

std::string Base64(const uint8_t* p, size_t n) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = p[i];
    const uint32_t b1 = i + 1 < n ? p[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? p[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string H264Fmtp(uint32_t payloadType) {
  std::string line = "a=fmtp:" + std::to_string(payloadType) + " packetization-mode=1";
  std::lock_guard<std::mutex> lock(SetsLock);
  if (Sps.size >= 4 && Pps.size > 0) {
    // profile_idc, the constraint flags and level_idc: the SPS's bytes 1-3.
    char profile[8];
    std::snprintf(profile, sizeof profile, "%02x%02x%02x", Sps.bytes[1], Sps.bytes[2],
                  Sps.bytes[3]);
    line += ";profile-level-id=";
    line += profile;
    line +=
        ";sprop-parameter-sets=" + Base64(Sps.bytes, Sps.size) + "," + Base64(Pps.bytes, Pps.size);
  }
  line += "\r\n";
  return line;
}

}  // namespace nimbus
