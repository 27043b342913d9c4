/* Path helper. */
#ifndef QENCOMMON_H_
#define QENCOMMON_H_

#include <stdint.h>

#if defined(__GNUC__)
#define QEN_API __attribute__((visibility("default")))
#else
#define QEN_API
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
QEN_API int32_t QENCatDir(char *dir, const char *name, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* QENCOMMON_H_ */
