// The datagrams between the Windows substitute driver (PyxNthmi.dll) and the
// bus gateway (pyx_gateway) on the Linux host, over UDP on loopback. Private
// to the two: header-only and free of the C++ runtime (the DLL links no C++
// runtime). Little-endian.
//
// Request, driver to gateway (from the handle's control socket):
//   0   u32  magic "PYXG"
//   4   u8   op (kOp*)
//   5   3 bytes zero
//   8   32   token: the gateway's secret, read from its file
//   40  u64  session id (0 for kOpOpen / kOpOpenStation)
//   48  u32  sequence number, echoed in the answer
//   52  u32  a: keeper port (both opens; 0: none), control code (ioctl),
//            destination (send-to), ping number (pong)
//   56  u32  b: data port (both opens), recvKind (send-to)
//   60  u32  c: domain << 16 | station (open station)
//   64  payload: device name (open), ioctl buffer, bus message, the session
//            ids the process holds (pong: u64 each)
//
// Answer, gateway to the control socket:
//   0   u32  magic, 4 u8 op | kAnswerBit, 5 3 zero
//   8   u64  session id   16 u32 sequence   20 i32 result   24 u32 error (kErr*)
//   28  u32  the handle's bus address (open)   32 payload (stats: 4 x u64)
//
// Push, gateway to the handle's data socket:
//   0   u32  magic, 4 u8 kPushMessage or kPushLost, 5 3 zero
//   8   u64  session id   16 the receive buffer (kRecvSize bytes; message only)
//
// Liveness. A Windows process with open handles keeps one more socket, its
// keeper, which every open names (a) and which answers on its own, without
// any call of the host's, while the process lives. The gateway sends it
// kPushPing (0 magic, 4 kPushPing, 8 u64 ping number; 16 bytes) a few times
// in each liveness period; the keeper answers with a kOpPong request (a: the
// ping number; payload: the session ids the process still holds). Sessions
// of a process that stops answering end, and so do sessions the process
// does not hold any more (a close that never arrived, an open whose answer
// it never got). A session without a keeper ends when it has had no
// request for the idle time.
//
// Errors travel as kErr* numbers, because the two hosts number errno apart.
#ifndef VRL_PYXNTHMI_PYX_GATEWAY_WIRE_H_
#define VRL_PYXNTHMI_PYX_GATEWAY_WIRE_H_

#include <stddef.h>
#include <stdint.h>

namespace pyxgw {

inline constexpr uint32_t kMagic = 0x47585950u;  // "PYXG"
inline constexpr size_t kTokenSize = 32;
inline constexpr size_t kRequestHeader = 64;
inline constexpr size_t kAnswerHeader = 32;
inline constexpr size_t kPushHeader = 16;
inline constexpr size_t kRecvSize = 2076;
inline constexpr size_t kMessageMax = 2060;
inline constexpr size_t kDeviceMax = 64;
inline constexpr size_t kIoctlMax = 256;
inline constexpr size_t kDatagramMax = kRequestHeader + kMessageMax;

enum Op : uint8_t {
  kOpOpen = 1,
  kOpOpenStation = 2,
  kOpClose = 3,
  kOpIoctl = 4,
  kOpWrite = 5,
  kOpSendTo = 6,
  kOpStats = 7,
  kOpPong = 8,
  kAnswerBit = 0x80,
  kPushMessage = 0x41,
  kPushLost = 0x42,
  kPushPing = 0x43,
};

// The session ids one pong can carry: more than a process opens (the
// driver's table holds 64 handles).
inline constexpr size_t kPongMaxSessions = 128;

enum Err : uint32_t {
  kErrNone = 0,
  kErrBadf = 1,
  kErrInval = 2,
  kErrNotty = 3,
  kErrNodev = 4,
  kErrAcces = 5,
  kErrNameTooLong = 6,
  kErrAddrInUse = 7,
  kErrNetReset = 8,
  kErrTooMany = 9,  // the gateway's limit of open handles
  kErrIo = 10,      // anything else
};

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Constant time: how long the match lasts tells nothing about the token.
inline bool TokenEquals(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < kTokenSize; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The gateway file: one line "127.x.y.z PORT TOKEN-IN-64-HEX-DIGITS".
// Parses it into host-order address and port; false unless loopback.
inline bool ParseGatewayLine(const char* s, size_t n, uint32_t* addr, uint16_t* port,
                             uint8_t* token) {
  size_t i = 0;
  uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    uint32_t v = 0;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 3) {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || v > 255) return false;
    a = a << 8 | v;
    if (part < 3) {
      if (i >= n || s[i] != '.') return false;
      ++i;
    }
  }
  if ((a >> 24) != 127) return false;
  if (i >= n || s[i] != ' ') return false;
  ++i;
  uint32_t p = 0;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 5) {
    p = p * 10 + static_cast<uint32_t>(s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || p == 0 || p > 65535) return false;
  if (i >= n || s[i] != ' ') return false;
  ++i;
  for (size_t k = 0; k < kTokenSize; ++k) {
    uint8_t byte = 0;
    for (int h = 0; h < 2; ++h, ++i) {
      if (i >= n) return false;
      const char c = s[i];
      uint8_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint8_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint8_t>(c - 'a' + 10);
      else
        return false;
      byte = static_cast<uint8_t>(byte << 4 | d);
    }
    token[k] = byte;
  }
  *addr = a;
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace pyxgw

#endif  // VRL_PYXNTHMI_PYX_GATEWAY_WIRE_H_
