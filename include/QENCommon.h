/* Path helper. */
#ifndef QENCOMMON_H_
#define QENCOMMON_H_

#include <stdint.h>

/* Windows builds export through a module-definition file. */
#if defined(__GNUC__) && !defined(_WIN32)
#define QEN_API __attribute__((visibility("default")))
#else
#define QEN_API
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

/* Appends `name` to the folder in `dir` with exactly one '/' between them.
   '\' and '/' inside `name` are both taken as separators and written as '/'
   (leading ones are dropped; an empty `dir` with a leading separator keeps
   it). A separator that ends `dir` ('/' or '\') is the joint, written as
   '/'. The separator search is code page 932 aware: the second byte of a
   double-byte character is never a separator. An empty `name` changes
   nothing. `capacity` is the size of `dir` including its terminator.
   Returns 0; 206 (name too long) when the result would not fit, and 87
   (invalid parameter) for a null pointer, capacity <= 0 or a `dir` not
   terminated within capacity; on failure `dir` is left as it was. */
QEN_API int32_t VRL_CALL QENCatDir(char *dir, const char *name, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* QENCOMMON_H_ */
