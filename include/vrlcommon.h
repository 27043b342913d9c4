/* Log and error service. Every call is safe from any thread and never fails
 * visibly: a failure inside the service (no folder, full disk, no memory) is
 * swallowed, and the four service functions always return 0.
 *
 * Log context: VRLInitLog2 sets the calling thread's log name and module; it
 * may be called any number of times. A name that is empty, longer than 64
 * bytes, "." / "..", or holds a separator is ignored (the previous name, at
 * first "vrl", stays). VRLSetError records the thread's last error and writes
 * nothing; VRLPutErrorLog writes that error to the error log.
 *
 * Files: "<dir>/<logName>_event.log" and "<dir>/<logName>_error.log", one
 * line per VRLPutEventLog / VRLPutErrorLog call, written out at once:
 *   event: "YYYY-MM-DD hh:mm:ss.mmm <pid> <tid> <class %04x> <prefix><text>"
 *   error: "YYYY-MM-DD hh:mm:ss.mmm <pid> <tid> <module %04x> <code %08x> <moduleFileName>: <text>"
 *          (module and code "----" / "--------" when the thread has set none)
 * in local time. Text bytes are written as they came (code page 932 passes
 * through); only a line break is written as "\n" or "\r", and a text longer
 * than 4000 bytes is cut at a character boundary.
 * <dir> is env VRL_LOG_DIR, else $XDG_STATE_HOME/vrl, else ~/.local/state/vrl;
 * it is created (mode 0700) on first use. A folder that cannot be used is
 * tried again a second later. Each file rotates to "<name>.1.log",
 * "<name>.2.log", ... before it would pass VRL_LOG_MAX_BYTES (env, default
 * 8 MiB, at least 16 KiB), keeping VRL_LOG_MAX_FILES (env, default 3, at most
 * 100) older generations. Several processes may share the files (each line
 * is one append); rotation is then per process and only approximate.
 */
#ifndef VRLCOMMON_H_
#define VRLCOMMON_H_

#include <stdint.h>

/* Windows builds export through a module-definition file. */
#if defined(__GNUC__) && !defined(_WIN32)
#define VRLCOMMON_API __attribute__((visibility("default")))
#else
#define VRLCOMMON_API
#endif

/* VRL_CALL: the calling convention of every export of this library family.
   32-bit Windows: __stdcall, the convention of the system's own DLL
   interfaces, which host tools that declare DLL functions themselves (and
   managed code's platform invoke) assume unless told otherwise; the DLL
   exports the plain names, without the @n suffix. Elsewhere there is one
   convention and the macro is empty. */
#ifndef VRL_CALL
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VRL_CALL __stdcall
#else
#define VRL_CALL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

VRLCOMMON_API int32_t VRL_CALL VRLInitLog2(const char *logName, uint32_t moduleId);
VRLCOMMON_API int32_t VRL_CALL VRLPutEventLog(const char *prefix, uint32_t eventClass,
                                              const char *text);
VRLCOMMON_API int32_t VRL_CALL VRLSetError(uint32_t moduleId, uint32_t errorCode, const char *text);
VRLCOMMON_API int32_t VRL_CALL VRLPutErrorLog(const char *moduleFileName);

/* Extras for other programs (the control library does not depend on them). */

/* The last error that VRLSetError recorded on the calling thread: module,
   code and up to capacity-1 bytes of its text (terminated, cut at a character
   boundary). Returns 0 when the thread has recorded one, -1 when not (text is
   then made empty). Any pointer may be null. */
VRLCOMMON_API int32_t VRL_CALL VRLGetLastError(uint32_t *moduleId, uint32_t *errorCode, char *text,
                                               int32_t capacity);
/* The folder the service writes to now (capacity bytes, terminated). Returns
   0, or -1 when it does not fit. */
VRLCOMMON_API int32_t VRL_CALL VRLGetLogDirectory(char *buffer, int32_t capacity);
/* Writes buffered lines out (lines are written at once already). Returns 0. */
VRLCOMMON_API int32_t VRL_CALL VRLFlushLog(void);
/* How many times the service failed inside (folder, file, write) since the
   process started; for diagnostics and tests. */
VRLCOMMON_API uint64_t VRL_CALL VRLGetLogFailures(void);

#ifdef __cplusplus
}
#endif

#endif /* VRLCOMMON_H_ */
