/*
 * Records log calls as LogCall entries in one list shared by the four service methods, in the
 * order they arrive. The mutex guards that list, and readers get copies, so a test can inspect
 * them while other threads go on logging.
 */
#include "testing/log_recorder.h"

namespace vrl {
namespace {
// Building a std::string from a null pointer is undefined, so null is recorded as visible text.
std::string S(const char* t) { return t ? t : "(null)"; }
}  // namespace

void LogRecorder::InitLog(const char* log_name, uint32_t module_id) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({LogCall::kInit, module_id, 0, S(log_name), ""});
}
void LogRecorder::PutEventLog(const char* prefix, uint32_t event_class, const char* text) {
  std::lock_guard<std::mutex> lock(mu_);
  // The text goes before the prefix here, following LogCall's field order rather than the
  // parameter order.
  calls_.push_back({LogCall::kEvent, event_class, 0, S(text), S(prefix)});
}
void LogRecorder::SetError(uint32_t module_id, uint32_t code, const char* text) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({LogCall::kSetError, module_id, code, S(text), ""});
}
void LogRecorder::PutErrorLog(const char* module_file_name) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({LogCall::kErrorLog, 0, 0, S(module_file_name), ""});
}
std::vector<LogCall> LogRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}
std::vector<LogCall> LogRecorder::reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LogCall> out;
  for (const auto& c : calls_)
    if (c.kind != LogCall::kInit) out.push_back(c);
  return out;
}
std::vector<std::string> LogRecorder::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.kind == LogCall::kEvent) out.push_back(c.text);
  return out;
}
void LogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}
// Comparison covers every field and the order: SetError, then PutErrorLog, then the event with the
// same text.
std::vector<LogCall> LogRecorder::FullReport(uint32_t code, const std::string& text) {
  return {{LogCall::kSetError, kModuleId, code, text, ""},
          {LogCall::kErrorLog, 0, 0, kModuleFileName, ""},
          {LogCall::kEvent, kEventExport, 0, text, ""}};
}

}  // namespace vrl
