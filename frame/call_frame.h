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
uint32_t CheckArguments(LogService& log, const char* project, int project_flag, const char* station,
                        int station_flag, const char* target, int target_flag, const char* dll_path,
                        int dll_flag, const char* ip, int ip_flag, uint32_t domain, int domain_flag,
                        uint32_t station_no, int station_no_flag, const char* function);

// The same checks with the arguments named: every value the export shows in
// the message, and in `checked` the ones it checks (kCheck... bits). A value
// left out shows as "(null)" or 0, as in the positional form.
//   CheckArguments(log, fn, {.project = project, .ip = ip, .checked = kCheckIp});
inline constexpr unsigned kCheckProject = 1u << 0;
inline constexpr unsigned kCheckStation = 1u << 1;
inline constexpr unsigned kCheckTarget = 1u << 2;
inline constexpr unsigned kCheckDllPath = 1u << 3;
inline constexpr unsigned kCheckIp = 1u << 4;
inline constexpr unsigned kCheckDomain = 1u << 5;
inline constexpr unsigned kCheckStationNo = 1u << 6;
inline constexpr unsigned kCheckNumbers = kCheckDomain | kCheckStationNo;
inline constexpr unsigned kCheckAll =
    kCheckProject | kCheckStation | kCheckTarget | kCheckDllPath | kCheckIp | kCheckNumbers;

struct ArgumentSelection {
  const char* project = nullptr;
  const char* station = nullptr;
  const char* target = nullptr;
  const char* dll_path = nullptr;  // or the source folder, which takes its place
  const char* ip = nullptr;
  uint32_t domain = 0;
  uint32_t station_no = 0;
  unsigned checked = 0;
};

inline uint32_t CheckArguments(LogService& log, const char* function, const ArgumentSelection& a) {
  auto flag = [&a](unsigned bit) { return (a.checked & bit) != 0 ? 1 : 0; };
  return CheckArguments(log, a.project, flag(kCheckProject), a.station, flag(kCheckStation),
                        a.target, flag(kCheckTarget), a.dll_path, flag(kCheckDllPath), a.ip,
                        flag(kCheckIp), a.domain, flag(kCheckDomain), a.station_no,
                        flag(kCheckStationNo), function);
}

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
