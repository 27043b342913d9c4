// The four bus start/stop exports: shims over bus_start_stop.h.
#include "VRLKESHCtrl.h"
#include "bus/bus_start_stop.h"
#include "frame/call_frame.h"

using vrl::RunExport;
using vrl::Services;

extern "C" {

// Gives the bus start and stop functions C linkage. Each export wraps its namesake in vrl::bus in
// a lambda and hands it to RunExport with its own name; RunExport supplies the Services, and its
// result is returned to the caller. The arguments go through unchecked and unchanged.
VRL_API VRLRESULT VRLStartKESH(const char* projectName, const char* stationName,
                               const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  return RunExport("VRLStartKESH", [&](Services& s) {
    return vrl::bus::StartKESH(s, projectName, stationName, ipAddress, domainNo, stationNo);
  });
}

VRL_API VRLRESULT VRLAsyncStartKESH(const char* projectName, const char* stationName,
                                    const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  // The lambda captures the parameters by reference, so it must not be kept beyond this call.
  return RunExport("VRLAsyncStartKESH", [&](Services& s) {
    return vrl::bus::AsyncStartKESH(s, projectName, stationName, ipAddress, domainNo, stationNo);
  });
}

VRL_API VRLRESULT VRLStopKESH(const char* projectName, const char* stationName,
                              const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  return RunExport("VRLStopKESH", [&](Services& s) {
    return vrl::bus::StopKESH(s, projectName, stationName, ipAddress, domainNo, stationNo);
  });
}

VRL_API VRLRESULT VRLAsyncStopKESH(const char* projectName, const char* stationName,
                                   const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  // The name is a literal apart from the function called, so the two must be kept in step by hand.
  return RunExport("VRLAsyncStopKESH", [&](Services& s) {
    return vrl::bus::AsyncStopKESH(s, projectName, stationName, ipAddress, domainNo, stationNo);
  });
}

}  // extern "C"
