// The library's exports as keshctl imports them. The references are weak so
// that keshctl starts against any build of libVRLKESHCtrl.so.1, also one
// that lacks an export (an older build, or a replacement for tests); calling
// a missing one is reported as such instead of failing at load time.
#ifndef VRL_CLI_EXPORTS_H_
#define VRL_CLI_EXPORTS_H_

#include <string>

#include "VRLKESHCtrl.h"

#pragma weak VRLStartKESH
#pragma weak VRLAsyncStartKESH
#pragma weak VRLStopKESH
#pragma weak VRLAsyncStopKESH
#pragma weak VRLStartKESHbySocket
#pragma weak VRLAsyncStartKESHbySocket
#pragma weak VRLStopKESHbySocket
#pragma weak VRLAsyncStopKESHbySocket
#pragma weak VRLGetKESHMngStatus
#pragma weak VRLGetKESHMngStatus1
#pragma weak VRLGetKESHStatus
#pragma weak VRLGetKESHStatusAndKeyCode
#pragma weak VRLCheckKESHMngStatus
#pragma weak VRLKESHSetKESHMngStatus
#pragma weak VRLKESHSendUCA
#pragma weak VRLKESHSendDB
#pragma weak VRLKESHSendSystem
#pragma weak VRLKESHDeleteSystemFile
#pragma weak VRLKESHCleanDB
#pragma weak VRLKESHOnlineLoadUCA
#pragma weak VRLKESHOnlineUnLoadUCA
#pragma weak VRLKESHSimOnlineLoadUCA
#pragma weak VRLKESHSimOnlineUnLoadUCA
#pragma weak VRLGetKeshInfOption
#pragma weak VRLGetKeshInfFieldTitle
#pragma weak VRLOpenKeshInf
#pragma weak VRLGetKeshInf
#pragma weak VRLCloseKeshInf
#pragma weak VRLGetKeshErrorLog
#pragma weak VRLGetKeshErrorDetails
#pragma weak CheckCustomProg
#pragma weak VRLKESHGetCustomInfo
#pragma weak VRLKESHEntryCustom
#pragma weak EntryCopy
#pragma weak MakeDirectory

namespace vrl::cli {

// Thrown when the loaded library does not define an export keshctl needs.
struct MissingExport {
  std::string name;
};

template <typename F>
F* Require(F* fn, const char* name) {
  if (fn == nullptr) throw MissingExport{name};
  return fn;
}

}  // namespace vrl::cli

// The export `fn`, or a MissingExport when the library lacks it.
#define VRL_EXPORT(fn) (::vrl::cli::Require(&fn, #fn))

#endif  // VRL_CLI_EXPORTS_H_
