/*
 * Receives one answer frame in two stages: the fixed header, which is decoded and checked, then as
 * many parameter bytes as that header announces. Both stages share one receive loop, and a failure
 * in either goes through one helper that reports the cause and returns the code. A failed header
 * check leaves the announced parameter unread on the connection.
 */
#include "mngchannel/mng_frame.h"

#include <cstring>

namespace vrl::mng {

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
    // Armed anew for each receive: a header arriving as 40 + 52 bytes moves have from 0 to 40 to
    // 92 and gets two full periods.
    uint32_t timer = socket.StartTimeOut(period_ms);
    int got = socket.Receive(buf + have, n - have);
    if (timer != 0) socket.StopTimeOut();
    if (got < 0) return Fail(log, VRLERR_KESHCTRL_SOCKET, "Socket Error.");
    if (got == 0) return Fail(log, VRLERR_KESHCTRL_SOCKET, "Socket Closed.");
    // Keeps have from passing n, where n - have would wrap to a huge size.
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
  // Filled locally and moved out only when complete, so a failed receive leaves *param as it was;
  // size 0 yields an empty block without a receive.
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
