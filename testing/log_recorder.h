// A log service that keeps every call in order, for checking error reports.
#ifndef VRL_TESTING_LOG_RECORDER_H_
#define VRL_TESTING_LOG_RECORDER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frame/log_service.h"

namespace vrl {

struct LogCall {
  enum Kind { kInit, kEvent, kSetError, kErrorLog } kind;
  uint32_t number = 0;  // event class, or module id
  uint32_t code = 0;    // SetError's code
  std::string text;     // message, prefix+"|"+text is not used: prefix kept apart
  std::string prefix;
  bool operator==(const LogCall&) const = default;
};

class LogRecorder final : public LogService {
 public:
  void InitLog(const char* log_name, uint32_t module_id) override;
  void PutEventLog(const char* prefix, uint32_t event_class, const char* text) override;
  void SetError(uint32_t module_id, uint32_t code, const char* text) override;
  void PutErrorLog(const char* module_file_name) override;

  std::vector<LogCall> calls() const;
  // The calls other than InitLog.
  std::vector<LogCall> reports() const;
  // Texts written to the event log, in order.
  std::vector<std::string> events() const;
  void Clear();

  // The three calls of a full error report, for comparing with reports().
  static std::vector<LogCall> FullReport(uint32_t code, const std::string& text);

 private:
  mutable std::mutex mu_;
  std::vector<LogCall> calls_;
};

}  // namespace vrl

#endif  // VRL_TESTING_LOG_RECORDER_H_
