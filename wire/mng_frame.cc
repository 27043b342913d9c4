/*
 * Builds, encodes, decodes and prints the header of management frames. A request header is filled
 * by RequestHeader and laid out by EncodeHeader; DecodeHeader reverses that for received bytes.
 * DescribeHeader renders either kind as one line of text, escaping the addresses since they may
 * hold arbitrary bytes.
 */
#include "wire/mng_frame.h"

#include <cstdio>
#include <cstring>

namespace vrl::mng {

MngFrameHeader RequestHeader(const char* dst_addr, uint32_t command, uint32_t param_size,
                             uint32_t no_reply) {
  // Fields not assigned below, such as the return code and the domain and station numbers, keep
  // the struct's initial values.
  MngFrameHeader h;
  h.u32Mark = kMngMark;
  h.u32NoReply = no_reply;
  h.szSrcAddr = kMngSrcAddr;
  h.szDstAddr = dst_addr ? dst_addr : "";
  h.u32Command = command;
  h.u32ParamSize = param_size;
  return h;
}

void EncodeHeader(const MngFrameHeader& h, uint8_t out[kMngHeaderSize]) {
  std::memset(out, 0, kMngHeaderSize);  // reserved bytes are written, never left over
  PutU32LE(out + mng_off::u32Mark, h.u32Mark);
  PutU32LE(out + mng_off::u32NoReply, h.u32NoReply);
  PutText(out + mng_off::szSrcAddr, kMngAddrSize, h.szSrcAddr.c_str());
  PutU16LE(out + mng_off::u16SrcDomain, h.u16SrcDomain);
  PutU16LE(out + mng_off::u16SrcStation, h.u16SrcStation);
  PutText(out + mng_off::szDstAddr, kMngAddrSize, h.szDstAddr.c_str());
  PutU16LE(out + mng_off::u16DstDomain, h.u16DstDomain);
  PutU16LE(out + mng_off::u16DstStation, h.u16DstStation);
  PutU32LE(out + mng_off::u32Command, h.u32Command);
  PutU32LE(out + mng_off::u32Return, h.u32Return);
  PutU32LE(out + mng_off::u32ParamSize, h.u32ParamSize);
}

// A true result says only that enough bytes were there: the mark is not compared with kMngMark,
// nor u32ParamSize with n. Both are left to the caller.
bool DecodeHeader(const uint8_t* in, size_t n, MngFrameHeader* h) {
  if (in == nullptr || n < kMngHeaderSize) return false;
  h->u32Mark = GetU32LE(in + mng_off::u32Mark);
  h->u32NoReply = GetU32LE(in + mng_off::u32NoReply);
  h->szSrcAddr = GetText(in + mng_off::szSrcAddr, kMngAddrSize);
  h->u16SrcDomain = GetU16LE(in + mng_off::u16SrcDomain);
  h->u16SrcStation = GetU16LE(in + mng_off::u16SrcStation);
  h->szDstAddr = GetText(in + mng_off::szDstAddr, kMngAddrSize);
  h->u16DstDomain = GetU16LE(in + mng_off::u16DstDomain);
  h->u16DstStation = GetU16LE(in + mng_off::u16DstStation);
  h->u32Command = GetU32LE(in + mng_off::u32Command);
  h->u32Return = GetU32LE(in + mng_off::u32Return);
  h->u32ParamSize = GetU32LE(in + mng_off::u32ParamSize);
  return true;
}

std::string Printable(const std::string& s) {
  std::string out;
  // Taking each byte as unsigned keeps 0x83 from being sign-extended, so it prints as \x83 and
  // fits the five-byte buffer with its NUL.
  for (unsigned char c : s) {
    // A backslash is printable and passes unchanged, so the output cannot be reliably turned back
    // into the original bytes.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string DescribeHeader(const MngFrameHeader& h) {
  char line[320];
  // Long addresses are cut at 319 characters by snprintf. The strings returned by Printable live
  // until the end of this statement, which keeps their c_str() pointers valid during the call.
  std::snprintf(line, sizeof line,
                "cmd=0x%x mark=0x%08x noreply=%u return=0x%x size=%u src=%s/%u/%u dst=%s/%u/%u",
                h.u32Command, h.u32Mark, h.u32NoReply, h.u32Return, h.u32ParamSize,
                Printable(h.szSrcAddr).c_str(), h.u16SrcDomain, h.u16SrcStation,
                Printable(h.szDstAddr).c_str(), h.u16DstDomain, h.u16DstStation);
  return line;
}

}  // namespace vrl::mng
