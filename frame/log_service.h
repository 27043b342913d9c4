// The library's view of the log/error service. Default() forwards to the
// sibling library's dynamic symbols; tests pass a recorder instead.
#ifndef VRL_FRAME_LOG_SERVICE_H_
#define VRL_FRAME_LOG_SERVICE_H_

#include <cstdint>
#include <string>

#include "platform/format.h"  // Format and Formatted, for every user of the log

namespace vrl {

inline constexpr uint32_t kModuleId = 0x5070;
inline constexpr const char* kLogName = "KESH";
inline constexpr const char* kModuleFileName = "LibVRLKESHCtrl.dll";
inline constexpr uint32_t kEventExport = 256;  // exports, management channel, transfer
inline constexpr uint32_t kEventOnline = 257;  // CVRLKESHOnlineLoadUCA
inline constexpr uint32_t kEventLumo = 258;    // CVRLKESHLumo

class LogService {
 public:
  virtual ~LogService() = default;
  virtual void InitLog(const char* log_name, uint32_t module_id) = 0;
  virtual void PutEventLog(const char* prefix, uint32_t event_class, const char* text) = 0;
  virtual void SetError(uint32_t module_id, uint32_t code, const char* text) = 0;
  virtual void PutErrorLog(const char* module_file_name) = 0;

  // The service of the sibling library.
  static LogService& Default();

  // Helpers over the four calls, in the orders the system uses.
  // Full report: SetError(0x5070, code), PutErrorLog, PutEventLog("", 256).
  void Report(uint32_t code, const char* text);
  void Report(uint32_t code, const std::string& text) { Report(code, text.c_str()); }
  void Report(uint32_t code, const Formatted& text) { Report(code, text.c_str()); }
  // The first two steps only.
  void ReportNoEvent(uint32_t code, const char* text);
  void ReportNoEvent(uint32_t code, const std::string& text) { ReportNoEvent(code, text.c_str()); }
  // Event log alone.
  void Event(uint32_t event_class, const char* text) { PutEventLog("", event_class, text); }
  void Event(uint32_t event_class, const std::string& text) { Event(event_class, text.c_str()); }
  void Event(uint32_t event_class, const Formatted& text) { Event(event_class, text.c_str()); }
};

}  // namespace vrl

#endif  // VRL_FRAME_LOG_SERVICE_H_
