/* Station simulator folders. */
#ifndef VRLSIMMISC_H_
#define VRLSIMMISC_H_

#include <stdint.h>

/* Windows builds export through a module-definition file. */
#if defined(__GNUC__) && !defined(_WIN32)
#define VRLSIMMISC_API __attribute__((visibility("default")))
#else
#define VRLSIMMISC_API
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

/* Writes "<root>/<projectName>/<stationName>" into topPath (capacity bytes
   including the terminator). <root> is env VRL_SIM_ROOT, else
   $XDG_DATA_HOME/vrlsim (when absolute), else ~/.local/share/vrlsim; trailing
   '/' of the root are dropped. Nothing is created. Returns 0, or a Windows
   error number with topPath made empty: 123 (invalid name) when a project or
   station name is null, empty, "." or "..", or contains '/' or '' (code page
   932 aware: the second byte of a double-byte character is no separator);
   206 when the result does not fit; 3 when no root can be found; 87 for a
   null topPath or capacity <= 0. */
VRLSIMMISC_API int32_t VRL_CALL VRLTestGetMQTestTopPathA(const char *projectName,
                                                         const char *stationName, char *topPath,
                                                         int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VRLSIMMISC_H_ */
