/*
 * Checks the address arguments of an export and supplies the log, platform and bus it works with.
 * Three process-wide pointers can each override one default service, and Services::Default() reads
 * them anew on every call. CheckArguments tests all conditions first and returns at once when none
 * fails. Otherwise it walks a table of messages and reports the first failing row through the log
 * it was given.
 */
#include "frame/call_frame.h"

namespace vrl {
namespace {

LogService* g_log = nullptr;
Platform* g_platform = nullptr;
BusDriver* g_bus = nullptr;

bool Missing(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// Each pointer falls back by itself, so a test may replace the log alone. The result holds
// references: a replaced object must outlive it, and a later replacement does not reach it.
Services Services::Default() {
  return Services{g_log ? *g_log : LogService::Default(),
                  g_platform ? *g_platform : Platform::Default(),
                  g_bus ? *g_bus : BusDriver::Default()};
}

void SetDefaultServicesForTesting(LogService* log, Platform* platform, BusDriver* bus) {
  g_log = log;
  g_platform = platform;
  g_bus = bus;
}

uint32_t CheckArguments(LogService& log, const char* project, int project_flag, const char* station,
                        int station_flag, const char* target, int target_flag, const char* dll_path,
                        int dll_flag, const char* ip, int ip_flag, uint32_t domain, int domain_flag,
                        uint32_t station_no, int station_no_flag, const char* function) {
  // Only the low byte must lie in 1 to 64: 320 counts as 64 and passes, 0x141 counts as 65 and
  // fails.
  auto bad_number = [](uint32_t v) { return (v & 0xFFu) < 1 || (v & 0xFFu) > 64; };
  // Every call passes here: the table of messages is built only for a failure.
  const bool any_failed =
      (project_flag == 1 && Missing(project)) || (station_flag == 1 && Missing(station)) ||
      (target_flag == 1 && Missing(target)) || (dll_flag == 1 && Missing(dll_path)) ||
      (ip_flag == 1 && Missing(ip)) || (domain_flag == 1 && bad_number(domain)) ||
      (station_no_flag == 1 && bad_number(station_no));
  if (!any_failed) return 0;
  struct Step {
    bool failed;
    const char* format;
    uint32_t code;
  };
  // Row order decides which failure is reported. The conditions must stay the same as in
  // any_failed, or a failure could end in the final return 0. Each format takes the same eight
  // values in the same order, because one Format call serves the whole table.
  const Step steps[] = {
      {project_flag == 1 && Missing(project),
       "%s(%s<-, %s, %s, %s, %s, %d, %d): Invalid project name.", VRLERR_COMMON_INVALIDPROJECT},
      {station_flag == 1 && Missing(station),
       "%s(%s, %s<-, %s, %s, %s, %d, %d): Invalid station name.", VRLERR_COMMON_INVALIDSTATION},
      {target_flag == 1 && Missing(target),
       "%s(%s, %s, %s<-, %s, %s, %d, %d): Invalid target program name.",
       VRLERR_COMMON_INVALIDPARAM},
      {dll_flag == 1 && Missing(dll_path),
       "%s(%s, %s, %s, %s<-, %s, %d, %d): Invalid target dll path.", VRLERR_COMMON_INVALIDPARAM},
      {ip_flag == 1 && Missing(ip), "%s(%s, %s, %s, %s, %s<-, %d, %d): Invalid IP address.",
       VRLERR_COMMON_INVALIDPARAM},
      {domain_flag == 1 && bad_number(domain),
       "%s(%s, %s, %s, %s, %s, %d<-, %d): Invalid Domain number.", VRLERR_COMMON_INVALIDNUMBER},
      {station_no_flag == 1 && bad_number(station_no),
       "%s(%s, %s, %s, %s, %s, %d, %d<-): Invalid station number.", VRLERR_COMMON_INVALIDNUMBER},
  };
  for (const Step& step : steps) {
    if (!step.failed) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string message =
        Format(step.format, Shown(function), Shown(project), Shown(station), Shown(target),
               Shown(dll_path), Shown(ip), Low8(domain), Low8(station_no));
#pragma GCC diagnostic pop
    log.Report(step.code, message);
    return step.code;
  }
  return 0;
}

}  // namespace vrl
