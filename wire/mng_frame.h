// Frames of the management protocol (TCP port 20184): a 92-byte header, all
// integers little-endian, followed by the parameter block whose length the
// header states. The client always speaks first; the service answers each
// request with one frame carrying the request's command identifier, unless
// the request is marked u32NoReply.
//
// The codec here is shared by the library, the station simulator and
// keshctl decode; the receive routine over a socket is mngchannel's.
#ifndef VRL_WIRE_MNG_FRAME_H_
#define VRL_WIRE_MNG_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/bytes.h"

namespace vrl::mng {

// The management service's port on every station.
inline constexpr uint16_t kMngPort = 20184;

inline constexpr size_t kMngHeaderSize = 92;
inline constexpr uint32_t kMngMark = 0x58962156;

// Byte offsets of the header fields; every other byte is reserved and is
// written as zero and ignored on reading.
namespace mng_off {
inline constexpr size_t u32Mark = 0;
inline constexpr size_t u32NoReply = 16;
inline constexpr size_t szSrcAddr = 28;
inline constexpr size_t u16SrcDomain = 44;
inline constexpr size_t u16SrcStation = 46;
inline constexpr size_t szDstAddr = 48;
inline constexpr size_t u16DstDomain = 64;
inline constexpr size_t u16DstStation = 66;
inline constexpr size_t u32Command = 68;
inline constexpr size_t u32Return = 72;
inline constexpr size_t u32ParamSize = 84;
}  // namespace mng_off
inline constexpr size_t kMngAddrSize = 16;  // szSrcAddr, szDstAddr: 15 characters and a zero
// The 16-bit words of the header that belong to no field (reserved bytes).
inline constexpr size_t kMngReservedWords[] = {4, 8, 10, 12, 20, 24, 76, 80, 88};

// Command identifiers; an answer carries the identifier of its request.
inline constexpr uint32_t kCmdGetMngStatus = 0x100;      // parameter 18 bytes
inline constexpr uint32_t kCmdSetMngStatus = 0x101;      // parameter 22 bytes
inline constexpr uint32_t kCmdFileStart = 0x210;         // parameter 132 bytes
inline constexpr uint32_t kCmdFileData = 0x211;          // parameter 8040 bytes
inline constexpr uint32_t kCmdFileFinish = 0x212;        // parameter 420 bytes
inline constexpr uint32_t kCmdFileDelete = 0x220;        // parameter 124 bytes
inline constexpr uint32_t kCmdSetStationStatus = 0x300;  // parameter 40 bytes

// The largest parameter either side accepts. The largest of the protocol is
// a file data block (8040 bytes); a frame announcing more than this is taken
// for garbage and refused before anything is allocated for it.
inline constexpr uint32_t kMaxMngParamSize = 64 * 1024;

// The source address every request carries.
inline constexpr const char* kMngSrcAddr = "0.0.0.0";

// The decoded header. Texts are what the field holds up to its first zero.
struct MngFrameHeader {
  uint32_t u32Mark = kMngMark;
  uint32_t u32NoReply = 0;
  std::string szSrcAddr;
  uint16_t u16SrcDomain = 0;
  uint16_t u16SrcStation = 0;
  std::string szDstAddr;
  uint16_t u16DstDomain = 0;
  uint16_t u16DstStation = 0;
  uint32_t u32Command = 0;
  uint32_t u32Return = 0;
  uint32_t u32ParamSize = 0;
};

// A request header as every sender builds it: mark, source "0.0.0.0",
// destination `dst_addr` (null gives an empty field), the command and the
// parameter size; every other field 0.
MngFrameHeader RequestHeader(const char* dst_addr, uint32_t command, uint32_t param_size,
                             uint32_t no_reply = 0);

// Writes all 92 bytes: reserved bytes as zero, texts cut to 15 characters so
// that the field stays terminated.
void EncodeHeader(const MngFrameHeader& h, uint8_t out[kMngHeaderSize]);
// False when fewer than 92 bytes are given. Checks nothing else: the mark,
// the command and the size are the receiver's to judge.
bool DecodeHeader(const uint8_t* in, size_t n, MngFrameHeader* h);

// An address field that came off the wire, other bytes as \xNN.
std::string Printable(const std::string& s);

// One line for traces and messages: command, mark, return, sizes, addresses.
std::string DescribeHeader(const MngFrameHeader& h);

}  // namespace vrl::mng

#endif  // VRL_WIRE_MNG_FRAME_H_
