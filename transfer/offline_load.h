// Bodies of the five offline-load exports. Each writes its call line, checks
// its arguments, opens its own connection to the station's management
// service (port 20184), holds the station in offline load
// (VRLKESHMNG_OFFLD_STATUS) while it sends or deletes files and sets it to
// sleep (VRLKESHMNG_SLEEP_STATUS) afterwards, and closes the connection on
// every path. `services.log` has been opened by the export frame.
//
// Where a failure leaves the status:
//   SendUCA, SendDB        path or transfer failed: offline load stays
//   SendSystem, CleanDB    always set back to sleep once offline load was set
//   DeleteSystemFile       listing cannot start: offline load stays (failed
//                          deletions do not count as failures)
// A failed change to offline load ends every export before any file request.
//
// Names that do not fit: a target program name that with ".DLL" has more
// than 99 bytes is refused with VRLERR_KESHCTRL_NAMETOOLONG before any
// connection, one holding a separator with VRLERR_COMMON_INVALIDPARAM; SendFile refuses
// station-side names and local paths that do not fit (see send_file.h). A source folder or DLL path
// that does not fit the 260-byte buffer fails as the first join fails.
#ifndef VRL_TRANSFER_OFFLINE_LOAD_H_
#define VRL_TRANSFER_OFFLINE_LOAD_H_

#include <cstdint>

#include "frame/call_frame.h"

namespace vrl::transfer {

uint32_t SendUCA(Services& services, const char* project, const char* station, const char* target,
                 const char* dll_path, const char* ip, uint32_t domain, uint32_t station_no);
uint32_t SendDB(Services& services, const char* project, const char* station, const char* folder,
                const char* ip, uint32_t domain, uint32_t station_no);
uint32_t SendSystem(Services& services, const char* project, const char* station,
                    const char* folder, const char* ip, uint32_t domain, uint32_t station_no);
uint32_t DeleteSystemFile(Services& services, const char* project, const char* station,
                          const char* folder, const char* ip, uint32_t domain, uint32_t station_no);
uint32_t CleanDB(Services& services, const char* project, const char* station, const char* ip,
                 uint32_t domain, uint32_t station_no);

}  // namespace vrl::transfer

#endif  // VRL_TRANSFER_OFFLINE_LOAD_H_
