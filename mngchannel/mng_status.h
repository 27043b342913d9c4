// The management status a station's management service keeps for its
// station program (sleeping, monitoring, offline load, online load): the
// internal status change that the loading operations use around their work,
// and the bodies of the six status exports.
#ifndef VRL_MNGCHANNEL_MNG_STATUS_H_
#define VRL_MNGCHANNEL_MNG_STATUS_H_

#include <cstdint>

#include "frame/call_frame.h"
#include "frame/log_service.h"
#include "mngchannel/timeout_socket.h"
#include "wire/mng_params.h"

namespace vrl::mng {

// The simplified state of a management status (1..10), for VRLGetKESHStatus.
// False for any other value.
bool SimplifiedState(uint16_t mng_status, uint16_t* state);

// Sets the station's management status over an already connected socket,
// which stays open and stays the caller's (offline and online load hold the
// status around their transfers on the same connection).
//
// Returns 0; VRLERR_KESHCTRL_SOCKET when a send fails; what
// WaitForReceiveFrame returned when the answer did not come;
// VRLERR_KESHCTRL_STATUSMISMATCH when the service reports another status in
// force; otherwise the service's own 16-bit result (0: changed). The answer's
// u32Return is not looked at. Failure texts go to the event log alone; the
// caller makes the full error report.
uint32_t SetKESHMngStatus(LogService& log, uint16_t new_status, const char* ip,
                          CTimeOutSocket& socket);

// Export bodies. Each opens and closes its own connection to `ip` on port
// 20184 and writes the call and finish lines; `services.log` has been
// opened by the export frame. Null out-pointers are refused with
// VRLERR_COMMON_INVALIDPARAM before any connection is made.
uint32_t GetKESHMngStatus(Services& services, const char* project, const char* station,
                          const char* ip, uint32_t domain, uint32_t station_no, uint16_t* status);
uint32_t GetKESHMngStatus1(Services& services, const char* project, const char* station,
                           const char* ip, uint32_t domain, uint32_t station_no,
                           uint32_t* status_word);
uint32_t GetKESHStatus(Services& services, const char* project, const char* station, const char* ip,
                       uint32_t domain, uint32_t station_no, uint16_t* state);
uint32_t GetKESHStatusAndKeyCode(Services& services, const char* project, const char* station,
                                 const char* ip, uint32_t domain, uint32_t station_no,
                                 uint16_t* state, uint16_t* key_code);
uint32_t CheckKESHMngStatus(Services& services);
// Only the low 16 bits of `status` count.
uint32_t KESHSetKESHMngStatus(Services& services, const char* ip, uint32_t status);

}  // namespace vrl::mng

#endif  // VRL_MNGCHANNEL_MNG_STATUS_H_
