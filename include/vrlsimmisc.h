/* Station simulator folders. */
#ifndef VRLSIMMISC_H_
#define VRLSIMMISC_H_

#include <stdint.h>

#if defined(__GNUC__)
#define VRLSIMMISC_API __attribute__((visibility("default")))
#else
#define VRLSIMMISC_API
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
VRLSIMMISC_API int32_t VRLTestGetMQTestTopPathA(const char *projectName, const char *stationName,
                                                char *topPath, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VRLSIMMISC_H_ */
