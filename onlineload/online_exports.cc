// The four online load and unload exports: thin shims over online_ops.
#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "onlineload/online_ops.h"

using vrl::Services;

extern "C" {

// The lambda captures the parameters by reference, so it must run before this call returns. The
// string handed to RunExport repeats the export's own name, and both need changing when a shim is
// copied.
VRL_API VRLRESULT VRLKESHOnlineLoadUCA(const char* projectName, const char* stationName,
                                       const char* targetProgram, const char* targetDllPath,
                                       const char* ipAddress, uint32_t domainNo,
                                       uint32_t stationNo) {
  return vrl::RunExport("VRLKESHOnlineLoadUCA", [&](Services& s) {
    return vrl::online::OnlineLoadUCA(s, projectName, stationName, targetProgram, targetDllPath,
                                      ipAddress, domainNo, stationNo);
  });
}

// Takes no DLL path, so ipAddress comes straight after targetProgram. The text parameters share
// one type, so the compiler would not notice two of them swapped.
VRL_API VRLRESULT VRLKESHOnlineUnLoadUCA(const char* projectName, const char* stationName,
                                         const char* targetProgram, const char* ipAddress,
                                         uint32_t domainNo, uint32_t stationNo) {
  return vrl::RunExport("VRLKESHOnlineUnLoadUCA", [&](Services& s) {
    return vrl::online::OnlineUnLoadUCA(s, projectName, stationName, targetProgram, ipAddress,
                                        domainNo, stationNo);
  });
}

// Has the same parameters as VRLKESHOnlineLoadUCA. The simulator mode is chosen by calling this
// export, not by an argument.
VRL_API VRLRESULT VRLKESHSimOnlineLoadUCA(const char* projectName, const char* stationName,
                                          const char* targetProgram, const char* targetDllPath,
                                          const char* ipAddress, uint32_t domainNo,
                                          uint32_t stationNo) {
  return vrl::RunExport("VRLKESHSimOnlineLoadUCA", [&](Services& s) {
    return vrl::online::SimOnlineLoadUCA(s, projectName, stationName, targetProgram, targetDllPath,
                                         ipAddress, domainNo, stationNo);
  });
}

// Domain and station pass on as full 32-bit values, and no range is checked here. Because C
// linkage rules out overloads, each of the variants needs its own exported name.
VRL_API VRLRESULT VRLKESHSimOnlineUnLoadUCA(const char* projectName, const char* stationName,
                                            const char* targetProgram, const char* ipAddress,
                                            uint32_t domainNo, uint32_t stationNo) {
  return vrl::RunExport("VRLKESHSimOnlineUnLoadUCA", [&](Services& s) {
    return vrl::online::SimOnlineUnLoadUCA(s, projectName, stationName, targetProgram, ipAddress,
                                           domainNo, stationNo);
  });
}

}  // extern "C"
