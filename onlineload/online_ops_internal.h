// Steps shared by the online load and unload operations; for their .cc
// files only.
#ifndef VRL_ONLINELOAD_ONLINE_OPS_INTERNAL_H_
#define VRL_ONLINELOAD_ONLINE_OPS_INTERNAL_H_

#include <cstdint>

#include "frame/call_frame.h"
#include "mngchannel/timeout_socket.h"

namespace vrl::online::detail {

// 0, or the refusal (reported) of a name that cannot be a UCA's.
uint32_t CheckTargetName(LogService& log, const char* fn, const char* target);
// Create and connect to the management service; false after the report
// (code -1 handed over; the caller returns VRLERR_KESHCTRL_CONNECT).
bool ConnectSocket(LogService& log, const char* fn, mng::CTimeOutSocket& socket, const char* ip);
// SetKESHMngStatus with the operation's report on failure.
uint32_t SetStatus(LogService& log, const char* fn, uint16_t status, const char* status_name,
                   const char* ip, mng::CTimeOutSocket& socket);
// One bus object with one entry for `target` on `device`: open, LoadUCA,
// close (on every path). 0, or the reported code. `not_delivered_ok`: no
// station answering (LoadUCA's 0xFF) counts as success. `opened` (if given)
// tells whether the device was opened and registered, i.e. whether a
// failure came from the conversation rather than from OpenAndIOCtrl.
uint32_t RunBusLoad(Services& sv, const char* fn, const char* device, bool load, const char* target,
                    uint32_t domain, uint32_t station_no, bool not_delivered_ok,
                    bool* opened = nullptr);

}  // namespace vrl::online::detail

#endif  // VRL_ONLINELOAD_ONLINE_OPS_INTERNAL_H_
