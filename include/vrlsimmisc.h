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
   $XDG_DATA_HOME/vrlsim, else ~/.local/share/vrlsim. A project or station
   name that is null, empty, "." or "..", or contains '/' or '\', is refused
   with a non-zero result, as is a result that does not fit. Returns 0. */
VRLSIMMISC_API int32_t VRLTestGetMQTestTopPathA(const char *projectName, const char *stationName,
                                                char *topPath, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VRLSIMMISC_H_ */
