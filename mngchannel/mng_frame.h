// Frames of the management protocol (TCP port 20184): a 92-byte header, all
// integers little-endian, followed by the parameter block whose length the
// header states. The client always speaks first; the service answers each
// request with one frame carrying the request's command identifier, unless
// the request is marked u32NoReply.
//
// The frame codec is wire/mng_frame.h; this is the receive routine over a
// CTimeOutSocket.
#ifndef VRL_MNGCHANNEL_MNG_FRAME_H_
#define VRL_MNGCHANNEL_MNG_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "VRLKESHCtrl.h"
#include "frame/log_service.h"
#include "mngchannel/timeout_socket.h"
#include "wire/mng_frame.h"

namespace vrl::mng {

// Receives one answer frame from `socket`: the header within 60 000 ms of
// each receive, the parameter within 10 000 ms of each receive.
// `expected_command` is the u32Command the answer must carry, or -1 for any.
//
// Returns 0; VRLERR_KESHCTRL_SOCKET when a receive fails, times out or finds
// the connection closed; VRLERR_KESHCTRL_INVALIDANSWER for a wrong mark, a
// wrong command, or a parameter size above kMaxMngParamSize. Each failure is
// reported with SetError and PutErrorLog only ("WaitForReceiveFrame()
// [LibVRLKESHCtrl.dll], <cause>"); the caller makes its own full report.
//
// `header` holds the received header once all 92 bytes are in, even when a
// later check fails. `param` is replaced by the parameter (sized to it) on
// success. u32Return is not looked at: judging the answer is the caller's.
uint32_t WaitForReceiveFrame(LogService& log, CTimeOutSocket& socket, MngFrameHeader* header,
                             Bytes* param, int32_t expected_command);

// The periods WaitForReceiveFrame arms.
inline constexpr uint32_t kHeaderTimeoutMs = 60000;
inline constexpr uint32_t kParamTimeoutMs = 10000;

}  // namespace vrl::mng

#endif  // VRL_MNGCHANNEL_MNG_FRAME_H_
