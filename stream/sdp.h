// The session description's lines for an H.264 video stream, from the
// parameter sets the stream itself carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbus {

// The rtpmap encoding of H.264 video.
constexpr char kH264Encoding[] = "H264/90000";

// Keeps an SPS (NAL type 7) or PPS (type 8), the whole NAL unit with its
// header byte; other units and units over 256 bytes are passed over. Data
// thread; takes a lock only when a set changes.
void KeepH264ParameterSet(const uint8_t* unit, size_t n);
// The service changes: its parameter sets are unknown again. Any thread.
void ForgetH264ParameterSets();

// "a=fmtp:<pt> packetization-mode=1;profile-level-id=..;sprop-parameter-sets=..,..\r\n",
// the last two parameters only once both sets have been seen. Any thread.
std::string H264Fmtp(uint32_t payloadType);

// Standard base64 with padding.
std::string Base64(const uint8_t* p, size_t n);

}  // namespace nimbus
