// Byte-order helpers for wire formats. Every message is encoded and decoded at
// explicit offsets through these; nothing is cast onto a buffer.
#ifndef VRL_WIRE_BYTES_H_
#define VRL_WIRE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vrl {

using Bytes = std::vector<uint8_t>;

inline void PutU16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU32BE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutU64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t GetU16BE(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t GetU32BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t GetU64LE(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32LE(p)) | (static_cast<uint64_t>(GetU32LE(p + 4)) << 32);
}

// Writes `text` into a field of `width` bytes, zero-filled. At most width-1
// bytes are copied so the field stays terminated. A null text writes zeros.
inline void PutText(uint8_t* p, size_t width, const char* text) {
  std::memset(p, 0, width);
  if (text == nullptr || width == 0) return;
  size_t n = ::strnlen(text, width - 1);
  std::memcpy(p, text, n);
}
// Writes up to `width` bytes of `text` with no room kept for a terminator:
// a text of exactly `width` bytes fills the field.
inline void PutTextFull(uint8_t* p, size_t width, const char* text) {
  std::memset(p, 0, width);
  if (text == nullptr) return;
  std::memcpy(p, text, ::strnlen(text, width));
}
// Reads a text field that may lack a terminator: never past `width`.
inline std::string GetText(const uint8_t* p, size_t width) {
  const void* end = std::memchr(p, 0, width);
  size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : width;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace vrl

#endif  // VRL_WIRE_BYTES_H_
