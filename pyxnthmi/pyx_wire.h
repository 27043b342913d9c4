// The datagram that carries one bus message between two sockets of the
// substitute bus. Private to the driver: nothing outside libPyxNthmi sees it.
//
//   0   u32  magic "PYX1"
//   4   u32  recvKind the receiver is to see
//   8   u32  source: the sender's bus address (a report: the unreachable
//            destination)
//   12  u8   flags: bit 0 = sent to listeners (filtered by registration)
//   13  3 bytes zero
//   16  the bus message, 32..2060 bytes
//
// The receiving driver checks every field and that the source is the address
// of the socket the datagram really came from (either socket of that address,
// a report only from its own receiving socket), so
// a stray or forged datagram is dropped instead of handed to the application.
// Header-only and free of the C++ runtime: the driver links libc alone.
#ifndef VRL_PYXNTHMI_PYX_WIRE_H_
#define VRL_PYXNTHMI_PYX_WIRE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace pyx {

inline constexpr size_t kEnvelopeSize = 16;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kMessageMax = 2060;
inline constexpr uint32_t kMagic = 0x31585950u;  // "PYX1" in little-endian byte order
inline constexpr uint8_t kFlagListeners = 0x01;
inline constexpr uint32_t kStationBit = 0x80000000u;

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Envelope {
  uint32_t kind = 0;
  uint32_t source = 0;
  uint8_t flags = 0;
};

inline void EncodeEnvelope(const Envelope& e, uint8_t out[kEnvelopeSize]) {
  memset(out, 0, kEnvelopeSize);
  Put32(out + 0, kMagic);
  Put32(out + 4, e.kind);
  Put32(out + 8, e.source);
  out[12] = e.flags;
}

inline bool DecodeEnvelope(const uint8_t* in, size_t n, Envelope* e) {
  if (n < kEnvelopeSize || Get32(in) != kMagic) return false;
  if (in[13] != 0 || in[14] != 0 || in[15] != 0) return false;
  if ((in[12] & ~kFlagListeners) != 0) return false;
  e->kind = Get32(in + 4);
  e->source = Get32(in + 8);
  e->flags = in[12];
  return true;
}

// A bus message is well-formed when it has its header, fits the message size
// and its data length (apwl words) does not reach past what it carries.
inline bool WellFormedMessage(const uint8_t* msg, size_t n) {
  if (n < kHeaderSize || n > kMessageMax) return false;
  const size_t apwl = Get16(msg + 0x1E);
  return 2 * apwl <= n - kHeaderSize;
}

// Socket names inside a bus folder: "s-DDSS" for a station (domain and
// station in hex), "h-NNNNNNNN" for a handle's node number.
inline constexpr size_t kNameMax = 16;
inline bool AddressName(uint32_t address, char out[kNameMax]) {
  if (address & kStationBit) {
    const uint32_t d = (address >> 8) & 0xFF, s = address & 0xFF;
    if ((address & 0x7FFF0000u) != 0 || d == 0 || s == 0) return false;
    snprintf(out, kNameMax, "s-%02x%02x", d, s);
    return true;
  }
  if (address == 0) return false;
  snprintf(out, kNameMax, "h-%08x", address);
  return true;
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The address a socket name stands for; false for any other name. Only the
// exact spelling AddressName writes is accepted, so one address has one name.
inline bool ParseAddressName(const char* name, size_t len, uint32_t* address) {
  auto hex = [&](size_t from, size_t count, uint32_t* v) {
    *v = 0;
    for (size_t i = from; i < from + count; ++i) {
      int d = HexDigit(name[i]);
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  };
  uint32_t v = 0;
  if (len == 6 && name[0] == 's' && name[1] == '-') {
    if (!hex(2, 4, &v) || (v >> 8) == 0 || (v & 0xFF) == 0) return false;
    *address = kStationBit | v;
    return true;
  }
  if (len == 10 && name[0] == 'h' && name[1] == '-') {
    if (!hex(2, 8, &v) || v == 0 || (v & kStationBit)) return false;
    *address = v;
    return true;
  }
  return false;
}

// Each handle and station may also send from a second socket, named "t"
// and its receiving socket's name ("ts-0205", "th-1a2b3c4d"), which it
// connects to the peer it talks to: a connected send spares the kernel the
// path lookup of every message. Both names are bound by the address's owner
// alone, so a receiver checks a sender by either.
inline constexpr char kSendPrefix = 't';
inline bool SendName(uint32_t address, char out[kNameMax]) {
  char receiving[kNameMax];
  if (!AddressName(address, receiving)) return false;
  const size_t n = strnlen(receiving, kNameMax - 2);  // at most 10: room for the prefix
  out[0] = kSendPrefix;
  memcpy(out + 1, receiving, n);
  out[n + 1] = '\0';
  return true;
}

// The address of the socket a datagram came from, by its name: a receiving
// socket's, or a sending socket's (`*sending` set). False for any other name.
inline bool ParseSenderName(const char* name, size_t len, uint32_t* address, bool* sending) {
  *sending = len > 0 && name[0] == kSendPrefix;
  return *sending ? ParseAddressName(name + 1, len - 1, address)
                  : ParseAddressName(name, len, address);
}

}  // namespace pyx

#endif  // VRL_PYXNTHMI_PYX_WIRE_H_
