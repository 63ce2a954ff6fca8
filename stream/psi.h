// Program association and program map sections, ISO/IEC 13818-1 2.4.4.
//
// Every section (from table_id on):
//   byte 0     table_id
//   byte 1-2   section_syntax_indicator(1) '0' reserved(2) section_length(12)
//   byte 3-4   transport_stream_id (PAT) or program_number (PMT)
//   byte 5     reserved(2) version_number(5) current_next_indicator(1)
//   byte 6     section_number
//   byte 7     last_section_number
//   then       the table's own fields, and the CRC_32 last; section_length
//              counts the bytes after itself, the CRC included
//
// PAT (table_id 0x00), one 4-byte entry per program from byte 8:
//   program_number(16) reserved(3) program_map_PID(13)
//
// PMT (table_id 0x02), from byte 8:
//   reserved(3) PCR_PID(13) reserved(4) program_info_length(12)
//   program descriptors, then one entry per elementary stream:
//     stream_type(8) reserved(3) elementary_PID(13) reserved(4)
//     ES_info_length(12), then ES_info_length bytes of descriptors
//
// Descriptor (2.6): descriptor_tag(8) descriptor_length(8), then its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nimbus {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr size_t kPsiHeaderSize = 8;  // table_id to last_section_number
constexpr size_t kPsiCrcSize = 4;
constexpr size_t kPatEntrySize = 4;
constexpr size_t kPmtFixedSize = 4;  // PCR_PID, program_info_length
constexpr size_t kPmtEntrySize = 5;
constexpr size_t kDescriptorHeaderSize = 2;

// stream_type of a PMT entry (table 2-34), and the one a program stream map
// uses for AC-3 and E-AC-3 (ATSC A/53 values, as demuxers read them).
enum class StreamType : uint8_t {
  kMpeg2Video = 0x02,
  kMpeg1Audio = 0x03,
  kMpeg2Audio = 0x04,
  kPrivatePes = 0x06,
  kAacAdts = 0x0F,
  kAacLatm = 0x11,
  kH264 = 0x1B,
  kHevc = 0x24,
  kAtscAc3 = 0x81,
  kAtscEac3 = 0x87,
};

// DVB descriptor tags (EN 300 468) for AC-3 and enhanced AC-3 audio.
constexpr uint8_t kAc3DescriptorTag = 0x6A;
constexpr uint8_t kEnhancedAc3DescriptorTag = 0x7A;

inline void psi_put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void psi_put_be32(uint8_t* p, uint32_t v) {
  psi_put_be16(p, v >> 16);
  psi_put_be16(p + 2, v);
}
// reserved '111' and a 13-bit PID.
inline void psi_put_pid(uint8_t* p, uint32_t pid) {
  p[0] = static_cast<uint8_t>(0xE0 | ((pid >> 8) & 0x1F));
  p[1] = static_cast<uint8_t>(pid);
}
inline uint32_t psi_get_pid(const uint8_t* p) {
  return ((uint32_t{p[0]} & 0x1F) << 8) | p[1];
}
// reserved '1111' and a 12-bit length.
inline void psi_put_length12(uint8_t* p, uint32_t length) {
  p[0] = static_cast<uint8_t>(0xF0 | ((length >> 8) & 0x0F));
  p[1] = static_cast<uint8_t>(length);
}
inline uint32_t psi_get_length12(const uint8_t* p) {
  return ((uint32_t{p[0]} & 0x0F) << 8) | p[1];
}

// Section header, bytes 0 to 7.
inline uint8_t psi_table_id(const uint8_t* s) {
  return s[0];
}
inline void psi_set_table_id(uint8_t* s, uint8_t id) {
  s[0] = id;
}
inline uint32_t psi_section_length(const uint8_t* s) {
  return ((uint32_t{s[1]} & 0x0F) << 8) | s[2];
}
// With section_syntax_indicator 1, '0' and the reserved bits.
inline void psi_set_section_length(uint8_t* s, uint32_t length) {
  s[1] = static_cast<uint8_t>(0xB0 | ((length >> 8) & 0x0F));
  s[2] = static_cast<uint8_t>(length);
}
inline uint32_t psi_table_id_extension(const uint8_t* s) {
  return (uint32_t{s[3]} << 8) | s[4];
}
inline void psi_set_table_id_extension(uint8_t* s, uint32_t v) {
  psi_put_be16(s + 3, v);
}
inline uint8_t psi_version_number(const uint8_t* s) {
  return (s[5] >> 1) & 0x1F;
}
inline bool psi_current_next(const uint8_t* s) {
  return (s[5] & 1) != 0;
}
// The low 5 bits of `version` are the version_number.
inline void psi_set_version(uint8_t* s, uint8_t version, bool currentNext) {
  s[5] = static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | (currentNext ? 1 : 0));
}
inline void psi_set_section_number(uint8_t* s, uint8_t n) {
  s[6] = n;
}
inline void psi_set_last_section_number(uint8_t* s, uint8_t n) {
  s[7] = n;
}

// PAT entry.
inline void pat_entry_set_program_number(uint8_t* e, uint32_t n) {
  psi_put_be16(e, n);
}
inline void pat_entry_set_pmt_pid(uint8_t* e, uint32_t pid) {
  psi_put_pid(e + 2, pid);
}

// PMT fields after the section header.
inline void pmt_set_pcr_pid(uint8_t* s, uint32_t pid) {
  psi_put_pid(s + 8, pid);
}
inline uint32_t pmt_pcr_pid(const uint8_t* s) {
  return psi_get_pid(s + 8);
}
inline void pmt_set_program_info_length(uint8_t* s, uint32_t n) {
  psi_put_length12(s + 10, n);
}
inline uint32_t pmt_program_info_length(const uint8_t* s) {
  return psi_get_length12(s + 10);
}

// PMT elementary-stream entry.
inline void pmt_es_set_stream_type(uint8_t* e, StreamType t) {
  e[0] = static_cast<uint8_t>(t);
}
inline uint8_t pmt_es_stream_type(const uint8_t* e) {
  return e[0];
}
inline void pmt_es_set_pid(uint8_t* e, uint32_t pid) {
  psi_put_pid(e + 1, pid);
}
inline uint32_t pmt_es_pid(const uint8_t* e) {
  return psi_get_pid(e + 1);
}
inline void pmt_es_set_info_length(uint8_t* e, uint32_t n) {
  psi_put_length12(e + 3, n);
}
inline uint32_t pmt_es_info_length(const uint8_t* e) {
  return psi_get_length12(e + 3);
}

// Descriptor.
inline void desc_set_tag(uint8_t* d, uint8_t tag) {
  d[0] = tag;
}
inline void desc_set_length(uint8_t* d, uint8_t n) {
  d[1] = n;
}

// The section of section_length bytes after its 3-byte head fits into n.
inline bool psi_validate(const uint8_t* s, size_t n) {
  return n >= 3 && psi_section_length(s) >= 4 && 3 + psi_section_length(s) <= n;
}

// Writes one section front to back into a buffer of `room` bytes. Each
// write checks the room first; once one fails, the section is spoilt and
// Finish says so. Lengths are patched in from where the cursor ends, so no
// length is computed apart from the bytes written.
class SectionWriter {
 public:
  SectionWriter(uint8_t* s, size_t room) : s_(s), room_(room) {}

  // The section header; section_length is patched by Finish.
  void Header(uint8_t tableId, uint32_t extension, uint8_t version, bool currentNext) {
    uint8_t* h = Take(kPsiHeaderSize);
    if (h == nullptr) return;
    psi_set_table_id(h, tableId);
    psi_set_section_length(h, 0);
    psi_set_table_id_extension(h, extension);
    psi_set_version(h, version, currentNext);
    psi_set_section_number(h, 0);
    psi_set_last_section_number(h, 0);
  }

  // n bytes at the cursor, or null when they do not fit.
  uint8_t* Take(size_t n) {
    if (!ok_ || room_ - at_ < n) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = s_ + at_;
    at_ += n;
    return p;
  }

  // A descriptor at the cursor; the 12-bit length field at `lengthField`
  // (program_info_length or ES_info_length) grows by its size.
  void AppendDescriptor(uint8_t* lengthField, uint8_t tag, const uint8_t* body, uint8_t n) {
    uint8_t* d = Take(kDescriptorHeaderSize + n);
    if (d == nullptr || lengthField == nullptr) return;
    desc_set_tag(d, tag);
    desc_set_length(d, n);
    if (n > 0) std::memcpy(d + kDescriptorHeaderSize, body, n);
    psi_put_length12(lengthField, psi_get_length12(lengthField) + kDescriptorHeaderSize + n);
  }

  // Makes room for the CRC and patches section_length; the caller writes
  // the CRC at crc(). Returns the section's whole size, 0 when it did not
  // fit.
  size_t Finish() {
    if (Take(kPsiCrcSize) == nullptr || at_ < kPsiHeaderSize + kPsiCrcSize) return 0;
    psi_set_section_length(s_, static_cast<uint32_t>(at_ - 3));
    return at_;
  }
  uint8_t* crc() const { return s_ + at_ - kPsiCrcSize; }

 private:
  uint8_t* s_;
  size_t room_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace nimbus
