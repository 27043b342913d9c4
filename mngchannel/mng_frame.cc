#include "mngchannel/mng_frame.h"

#include <cstring>

namespace vrl::mng {

MngFrameHeader RequestHeader(const char* dst_addr, uint32_t command, uint32_t param_size,
                             uint32_t no_reply) {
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

namespace {

// Printable form of an address field that came off the wire.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += Format("\\x%02x", c);
    }
  }
  return out;
}

}  // namespace

std::string DescribeHeader(const MngFrameHeader& h) {
  return Format("cmd=0x%x mark=0x%08x noreply=%u return=0x%x size=%u src=%s/%u/%u dst=%s/%u/%u",
                h.u32Command, h.u32Mark, h.u32NoReply, h.u32Return, h.u32ParamSize,
                Printable(h.szSrcAddr).c_str(), h.u16SrcDomain, h.u16SrcStation,
                Printable(h.szDstAddr).c_str(), h.u16DstDomain, h.u16DstStation);
}

namespace {

constexpr const char* kWaitPrefix = "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], ";

uint32_t Fail(LogService& log, uint32_t code, const char* cause) {
  log.ReportNoEvent(code, std::string(kWaitPrefix) + cause);
  return code;
}

// Fills buf[0..n) with receives that are each bounded by `period_ms`.
// Returns 0 or the failure code after reporting it.
uint32_t ReceiveAll(LogService& log, CTimeOutSocket& socket, uint8_t* buf, size_t n,
                    uint32_t period_ms) {
  size_t have = 0;
  while (have < n) {
    uint32_t timer = socket.StartTimeOut(period_ms);
    int got = socket.Receive(buf + have, n - have);
    if (timer != 0) socket.StopTimeOut();
    if (got < 0) return Fail(log, VRLERR_KESHCTRL_SOCKET, "Socket Error.");
    if (got == 0) return Fail(log, VRLERR_KESHCTRL_SOCKET, "Socket Closed.");
    if (static_cast<size_t>(got) > n - have) {
      return Fail(log, VRLERR_KESHCTRL_INVALIDANSWER, "Buffer size error.");
    }
    have += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

uint32_t WaitForReceiveFrame(LogService& log, CTimeOutSocket& socket, MngFrameHeader* header,
                             Bytes* param, int32_t expected_command) {
  uint8_t raw[kMngHeaderSize];
  if (uint32_t rc = ReceiveAll(log, socket, raw, sizeof raw, kHeaderTimeoutMs)) return rc;
  MngFrameHeader h;
  DecodeHeader(raw, sizeof raw, &h);
  if (header) *header = h;

  if (h.u32Mark != kMngMark) {
    return Fail(log, VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(header mark).");
  }
  if (expected_command != -1 && static_cast<uint32_t>(expected_command) != h.u32Command) {
    return Fail(log, VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(command id).");
  }
  // Checked before the buffer is sized: the size comes from the peer.
  if (h.u32ParamSize > kMaxMngParamSize) {
    return Fail(log, VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(parameter size).");
  }
  Bytes body(h.u32ParamSize);
  if (!body.empty()) {
    if (uint32_t rc = ReceiveAll(log, socket, body.data(), body.size(), kParamTimeoutMs)) {
      return rc;
    }
  }
  if (param) *param = std::move(body);
  return 0;
}

}  // namespace vrl::mng
