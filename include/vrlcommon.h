/* Log and error service. Every call is safe from any thread and never fails
 * visibly: a failure inside the service (no disk, unwritable folder) is
 * swallowed, and the functions always return 0.
 *
 * Files: "<dir>/<logName>_event.log" and "<dir>/<logName>_error.log", one line
 * per call: local time to the millisecond, process id, thread id, event class
 * or module and code in hexadecimal, then the text bytes as they came.
 * <dir> is env VRL_LOG_DIR, else $XDG_STATE_HOME/vrl, else ~/.local/state/vrl.
 * Each file rotates at VRL_LOG_MAX_BYTES (env, default 8 MiB) keeping
 * VRL_LOG_MAX_FILES (env, default 3) older generations.
 */
#ifndef VRLCOMMON_H_
#define VRLCOMMON_H_

#include <stdint.h>

#if defined(__GNUC__)
#define VRLCOMMON_API __attribute__((visibility("default")))
#else
#define VRLCOMMON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

VRLCOMMON_API int32_t VRLInitLog2(const char *logName, uint32_t moduleId);
VRLCOMMON_API int32_t VRLPutEventLog(const char *prefix, uint32_t eventClass, const char *text);
VRLCOMMON_API int32_t VRLSetError(uint32_t moduleId, uint32_t errorCode, const char *text);
VRLCOMMON_API int32_t VRLPutErrorLog(const char *moduleFileName);

/* Extras for other programs (the control library does not depend on them). */

/* The last error that VRLSetError recorded on the calling thread: module,
   code and up to capacity-1 bytes of its text (terminated). Returns 0 when
   the thread has recorded one, -1 when not. Any pointer may be null. */
VRLCOMMON_API int32_t VRLGetLastError(uint32_t *moduleId, uint32_t *errorCode, char *text,
                                      int32_t capacity);
/* The folder the service writes to (capacity bytes, terminated). Returns 0,
   or -1 when it does not fit. */
VRLCOMMON_API int32_t VRLGetLogDirectory(char *buffer, int32_t capacity);
/* Writes buffered lines out. */
VRLCOMMON_API int32_t VRLFlushLog(void);

#ifdef __cplusplus
}
#endif

#endif /* VRLCOMMON_H_ */
