/*
 * Forwards log and error calls to the sibling library and combines them into the two standard
 * report sequences.
 */
#include "frame/log_service.h"

#include <cstdarg>
#include <cstdio>

#include "vrlcommon.h"

namespace vrl {
namespace {

class SiblingLogService final : public LogService {
 public:
  void InitLog(const char* log_name, uint32_t module_id) override {
    VRLInitLog2(log_name, module_id);
  }
  void PutEventLog(const char* prefix, uint32_t event_class, const char* text) override {
    VRLPutEventLog(prefix, event_class, text);
  }
  void SetError(uint32_t module_id, uint32_t code, const char* text) override {
    VRLSetError(module_id, code, text);
  }
  void PutErrorLog(const char* module_file_name) override { VRLPutErrorLog(module_file_name); }
};

}  // namespace

LogService& LogService::Default() {
  // Built on the first call; C++ makes this initialization happen once even when threads race.
  static SiblingLogService service;
  return service;
}

// PutErrorLog is given neither code nor text, so SetError has to supply them first.
void LogService::Report(uint32_t code, const char* text) {
  SetError(kModuleId, code, text);
  PutErrorLog(kModuleFileName);
  PutEventLog("", kEventExport, text);
}

void LogService::ReportNoEvent(uint32_t code, const char* text) {
  SetError(kModuleId, code, text);
  PutErrorLog(kModuleFileName);
}

}  // namespace vrl
