// The ten exports of the management channel: thin shims over mng_status and
// socket_comm, which take their collaborators as parameters.
#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "mngchannel/mng_status.h"
#include "mngchannel/socket_comm.h"

namespace {

using vrl::Services;

// The start/stop exports run without the export frame: no log context, no
// call line. Still no exception may leave the library.
VRLRESULT RunBySocket(const char* name, uint16_t requested, uint16_t no_reply, const char* project,
                      const char* station, const char* ip, uint32_t domain,
                      uint32_t station_no) noexcept {
  // A new Services object is made for each call and lives on this stack frame, so concurrent calls
  // share no variable of this file. The function is noexcept, so an exception that got out of it
  // would end the process through std::terminate; that is why the real work runs inside
  // RunGuarded.
  Services services = Services::Default();
  // The lambda captures services and the parameters by reference, so it is valid only until this
  // function returns and must not be kept for later or handed to another thread that outlives the
  // call.
  return vrl::RunGuarded(name, services, [&] {
    // The order matters: requested and no_reply share one integer type, as do domain and
    // station_no, so a swapped pair would still compile.
    return vrl::mng::SetStationStatusBySocket(services, requested, no_reply, project, station, ip,
                                              domain, station_no);
  });
}

// Taken from the socket class rather than repeated as numbers, so the exports cannot drift from
// the codes it defines.
constexpr uint16_t kStart = vrl::mng::SocketCommOfSetStationStatus::kStart;
constexpr uint16_t kStop = vrl::mng::SocketCommOfSetStationStatus::kStop;

}  // namespace

extern "C" {

// VRL_CALL is not repeated on these definitions; they take the calling convention from the
// header's declarations, which must therefore come first. Pointers are forwarded unchecked.
VRL_API VRLRESULT VRLGetKESHMngStatus(const char* projectName, const char* stationName,
                                      const char* ipAddress, uint32_t domainNo, uint32_t stationNo,
                                      uint16_t* status) {
  return vrl::RunExport("VRLGetKESHMngStatus", [&](Services& s) {
    return vrl::mng::GetKESHMngStatus(s, projectName, stationName, ipAddress, domainNo, stationNo,
                                      status);
  });
}

// The result here is 32 bits wide, unlike the 16-bit status of VRLGetKESHMngStatus, so the two
// output pointers are not interchangeable.
VRL_API VRLRESULT VRLGetKESHMngStatus1(const char* projectName, const char* stationName,
                                       const char* ipAddress, uint32_t domainNo, uint32_t stationNo,
                                       uint32_t* statusWord) {
  return vrl::RunExport("VRLGetKESHMngStatus1", [&](Services& s) {
    return vrl::mng::GetKESHMngStatus1(s, projectName, stationName, ipAddress, domainNo, stationNo,
                                       statusWord);
  });
}

VRL_API VRLRESULT VRLGetKESHStatus(const char* projectName, const char* stationName,
                                   const char* ipAddress, uint32_t domainNo, uint32_t stationNo,
                                   uint16_t* state) {
  // The name is a plain literal, so a shim copied for a new export still compiles with the old
  // name in it.
  return vrl::RunExport("VRLGetKESHStatus", [&](Services& s) {
    return vrl::mng::GetKESHStatus(s, projectName, stationName, ipAddress, domainNo, stationNo,
                                   state);
  });
}

VRL_API VRLRESULT VRLGetKESHStatusAndKeyCode(const char* projectName, const char* stationName,
                                             const char* ipAddress, uint32_t domainNo,
                                             uint32_t stationNo, uint16_t* state,
                                             uint16_t* keyCode) {
  return vrl::RunExport("VRLGetKESHStatusAndKeyCode", [&](Services& s) {
    // Both outputs are uint16_t pointers; state must stay ahead of keyCode.
    return vrl::mng::GetKESHStatusAndKeyCode(s, projectName, stationName, ipAddress, domainNo,
                                             stationNo, state, keyCode);
  });
}

VRL_API VRLRESULT VRLCheckKESHMngStatus(void) {
  return vrl::RunExport("VRLCheckKESHMngStatus",
                        [&](Services& s) { return vrl::mng::CheckKESHMngStatus(s); });
}

// The target is given by IP address alone, and status goes on at its full 32 bits with no range
// check in this shim.
VRL_API VRLRESULT VRLKESHSetKESHMngStatus(const char* ipAddress, uint32_t status) {
  return vrl::RunExport("VRLKESHSetKESHMngStatus", [&](Services& s) {
    return vrl::mng::KESHSetKESHMngStatus(s, ipAddress, status);
  });
}

VRL_API VRLRESULT VRLStartKESHbySocket(const char* projectName, const char* stationName,
                                       const char* ipAddress, uint32_t domainNo,
                                       uint32_t stationNo) {
  return RunBySocket("VRLStartKESHbySocket", kStart, 0, projectName, stationName, ipAddress,
                     domainNo, stationNo);
}

VRL_API VRLRESULT VRLAsyncStartKESHbySocket(const char* projectName, const char* stationName,
                                            const char* ipAddress, uint32_t domainNo,
                                            uint32_t stationNo) {
  // Only the 1 for no_reply differs from VRLStartKESHbySocket; no thread is started here.
  return RunBySocket("VRLAsyncStartKESHbySocket", kStart, 1, projectName, stationName, ipAddress,
                     domainNo, stationNo);
}

VRL_API VRLRESULT VRLStopKESHbySocket(const char* projectName, const char* stationName,
                                      const char* ipAddress, uint32_t domainNo,
                                      uint32_t stationNo) {
  return RunBySocket("VRLStopKESHbySocket", kStop, 0, projectName, stationName, ipAddress, domainNo,
                     stationNo);
}

VRL_API VRLRESULT VRLAsyncStopKESHbySocket(const char* projectName, const char* stationName,
                                           const char* ipAddress, uint32_t domainNo,
                                           uint32_t stationNo) {
  // kStop with no_reply 1 completes the four pairs: start or stop, each with 0 or 1.
  return RunBySocket("VRLAsyncStopKESHbySocket", kStop, 1, projectName, stationName, ipAddress,
                     domainNo, stationNo);
}

}  // extern "C"
