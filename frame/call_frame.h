// The frame every framed export runs in: log context, call line, argument
// checks, error reports, and no exception out of the library.
#ifndef VRL_FRAME_CALL_FRAME_H_
#define VRL_FRAME_CALL_FRAME_H_

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "VRLKESHCtrl.h"
#include "frame/bus_driver.h"
#include "frame/log_service.h"
#include "platform/platform.h"

namespace vrl {

// How a text is shown in a message when the caller passed none.
inline const char* Shown(const char* text) { return text ? text : "(null)"; }
// Domain and station numbers count by their low 8 bits everywhere.
inline int Low8(uint32_t v) { return static_cast<int>(v & 0xFFu); }

// Collaborators of one call. Exports pass the defaults; tests pass fakes.
struct Services {
  LogService& log;
  Platform& platform;
  BusDriver& bus;

  // The process-wide defaults: the sibling libraries and the POSIX host,
  // unless a test has put others in their place (SetDefaultServicesForTesting).
  static Services Default();
};
// Replaces the collaborators the exports use; null restores the real one.
// For tests only: not thread-safe against running exports.
void SetDefaultServicesForTesting(LogService* log, Platform* platform, BusDriver* bus);

// Checks the selected station-address arguments in the fixed order; a value
// is checked only when its flag is exactly 1. On failure makes the full error
// report with the "<-" message and returns its code; on success returns 0
// and logs nothing.
uint32_t CheckArguments(LogService& log, const char* project, int project_flag,
                        const char* station, int station_flag, const char* target,
                        int target_flag, const char* dll_path, int dll_flag, const char* ip,
                        int ip_flag, uint32_t domain, int domain_flag, uint32_t station_no,
                        int station_no_flag, const char* function);

// Runs `work()` so that no exception leaves the library: one that escapes
// becomes a result code (no memory: VRLERR_KESHCTRL_NOMEMORY, anything else:
// VRLERR_KESHCTRL_FILE) with an error report in `name`'s words on
// `services.log`. For exports that run without the full frame.
template <typename Work>
VRLRESULT RunGuarded(const char* name, Services& services, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    try {
      services.log.Report(VRLERR_KESHCTRL_NOMEMORY, std::string(name) + "() error. Out of memory.");
    } catch (...) {
    }
    return VRLERR_KESHCTRL_NOMEMORY;
  } catch (...) {
    try {
      services.log.Report(VRLERR_KESHCTRL_FILE, std::string(name) + "() error. Internal failure.");
    } catch (...) {
    }
    return VRLERR_KESHCTRL_FILE;
  }
}

// Runs `work(Services&)` with the log context opened, guarded as RunGuarded.
template <typename Work>
VRLRESULT RunExport(const char* name, Work&& work) noexcept {
  Services services = Services::Default();
  return RunGuarded(name, services, [&] {
    services.log.InitLog(kLogName, kModuleId);
    return work(services);
  });
}

}  // namespace vrl

#endif  // VRL_FRAME_CALL_FRAME_H_
