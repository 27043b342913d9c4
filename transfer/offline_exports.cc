// The five offline-load exports: thin shims over offline_load, which takes
// its collaborators as parameters.
#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "transfer/offline_load.h"

using vrl::Services;

extern "C" {

// Sends `<targetDllPath>/Release/<targetProgram>.DLL`, so target "ABC" is read from
// Release/ABC.DLL and stored under the name ABC.DLL. A failed transfer leaves the station in
// offline load.
VRL_API VRLRESULT VRLKESHSendUCA(const char* projectName, const char* stationName,
                                 const char* targetProgram, const char* targetDllPath,
                                 const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  // The lambda captures the parameters by reference, so it must not outlive this call.
  return vrl::RunExport("VRLKESHSendUCA", [&](Services& s) {
    return vrl::transfer::SendUCA(s, projectName, stationName, targetProgram, targetDllPath,
                                  ipAddress, domainNo, stationNo);
  });
}

// Sends SFDATA.L, then SFDATA.A, from `sourceFolder`. If the second fails, the first has already
// gone out and the station stays in offline load.
VRL_API VRLRESULT VRLKESHSendDB(const char* projectName, const char* stationName,
                                const char* sourceFolder, const char* ipAddress, uint32_t domainNo,
                                uint32_t stationNo) {
  return vrl::RunExport("VRLKESHSendDB", [&](Services& s) {
    return vrl::transfer::SendDB(s, projectName, stationName, sourceFolder, ipAddress, domainNo,
                                 stationNo);
  });
}

// Sends the plain files of the SIM subfolder, stopping at the first failure. Unlike the two sends
// above, it still tries to set the station back to sleep then, and returns the transfer's code.
VRL_API VRLRESULT VRLKESHSendSystem(const char* projectName, const char* stationName,
                                    const char* sourceFolder, const char* ipAddress,
                                    uint32_t domainNo, uint32_t stationNo) {
  return vrl::RunExport("VRLKESHSendSystem", [&](Services& s) {
    return vrl::transfer::SendSystem(s, projectName, stationName, sourceFolder, ipAddress, domainNo,
                                     stationNo);
  });
}

// The local SIM listing only supplies the names to delete on the station. A failed deletion does
// not change the result, so 0 does not prove that every file went.
VRL_API VRLRESULT VRLKESHDeleteSystemFile(const char* projectName, const char* stationName,
                                          const char* sourceFolder, const char* ipAddress,
                                          uint32_t domainNo, uint32_t stationNo) {
  return vrl::RunExport("VRLKESHDeleteSystemFile", [&](Services& s) {
    return vrl::transfer::DeleteSystemFile(s, projectName, stationName, sourceFolder, ipAddress,
                                           domainNo, stationNo);
  });
}

// `domainNo` and `stationNo` are only logged here. A refused cleaning is reported but still gives
// 0.
VRL_API VRLRESULT VRLKESHCleanDB(const char* projectName, const char* stationName,
                                 const char* ipAddress, uint32_t domainNo, uint32_t stationNo) {
  return vrl::RunExport("VRLKESHCleanDB", [&](Services& s) {
    return vrl::transfer::CleanDB(s, projectName, stationName, ipAddress, domainNo, stationNo);
  });
}

}  // extern "C"
