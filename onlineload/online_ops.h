// The four online load and unload operations behind the exports, and the
// path builders they use.
//
//   OnlineLoadUCA      real station: status online load (8), DLL from
//                      "<dll path>/Release/NAME.DLL" sent over TCP as
//                      "NAME.DLL", bus load on "/dev/mq00", status monitoring (4)
//   OnlineUnLoadUCA    the same without the file, with an unload entry
//   SimOnlineLoadUCA   DLL and PDB copied into the simulator's UCA folder
//                      (previous copies kept as "...BAK"), bus load on
//                      "/dev/zq00"; no simulator answering is success
//   SimOnlineUnLoadUCA bus unload on "/dev/zq00", then DLL and PDB deleted
//
// Each runs the export frame (call line, argument checks, error reports at
// event class 256) on the services given, opens the socket and bus device it
// needs for this call only and closes them on every path. A real operation
// that fails after setting the status leaves it at online load (8).
//
// A target program name longer than 16 characters, or one holding a path
// separator, is refused before anything is opened or changed:
// VRLERR_KESHCTRL_NAMETOOLONG and VRLERR_COMMON_INVALIDPARAM respectively.
#ifndef VRL_ONLINELOAD_ONLINE_OPS_H_
#define VRL_ONLINELOAD_ONLINE_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/call_frame.h"

namespace vrl::online {

// Every path is built in a buffer of kMaxPath characters (platform/host_rules.h),
// terminator included.

// (target program name, folder) -> folder/<sub-folder>/NAME<ext>. False, with
// `ans` unchanged, when a join fails or the result does not fit in kMaxPath.
//   GetDLLFileName     "Release"     ".dll"
//   GetPDBFileName     "Release"     ".pdb"
//   GetSimDLLFileName  "WexSim/Uca"  ".dll"
//   GetSimPDBFileName  "WexSim/Uca"  ".pdb"
bool GetDLLFileName(const char* target, const char* folder, std::string* ans);
bool GetPDBFileName(const char* target, const char* folder, std::string* ans);
bool GetSimDLLFileName(const char* target, const char* folder, std::string* ans);
bool GetSimPDBFileName(const char* target, const char* folder, std::string* ans);

uint32_t OnlineLoadUCA(Services& services, const char* project, const char* station,
                       const char* target, const char* dll_path, const char* ip, uint32_t domain,
                       uint32_t station_no);
uint32_t OnlineUnLoadUCA(Services& services, const char* project, const char* station,
                         const char* target, const char* ip, uint32_t domain, uint32_t station_no);
uint32_t SimOnlineLoadUCA(Services& services, const char* project, const char* station,
                          const char* target, const char* dll_path, const char* ip, uint32_t domain,
                          uint32_t station_no);
uint32_t SimOnlineUnLoadUCA(Services& services, const char* project, const char* station,
                            const char* target, const char* ip, uint32_t domain,
                            uint32_t station_no);

}  // namespace vrl::online

#endif  // VRL_ONLINELOAD_ONLINE_OPS_H_
