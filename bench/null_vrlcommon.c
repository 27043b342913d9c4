/* A log service that does nothing, with the four functions the control
   library calls. Preloaded by run_mng_status_bench.sh to tell the library's
   own cost apart from the cost of the log service it calls. */
#include <stdint.h>

#define NULL_API __attribute__((visibility("default")))

NULL_API int32_t VRLInitLog2(const char* log_name, uint32_t module_id) {
  (void)log_name;
  (void)module_id;
  return 0;
}
NULL_API int32_t VRLPutEventLog(const char* prefix, uint32_t event_class, const char* text) {
  (void)prefix;
  (void)event_class;
  (void)text;
  return 0;
}
NULL_API int32_t VRLSetError(uint32_t module_id, uint32_t code, const char* text) {
  (void)module_id;
  (void)code;
  (void)text;
  return 0;
}
NULL_API int32_t VRLPutErrorLog(const char* module_file_name) {
  (void)module_file_name;
  return 0;
}
