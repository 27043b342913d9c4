// Placeholder until the substitute bus is built: every open fails with ENODEV.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PyxNthmi.h"

namespace {
thread_local int32_t t_last_error = 0;
int32_t Fail(int err) {
  t_last_error = err;
  errno = err;
  return -1;
}
}  // namespace

extern "C" {
PYX_API int32_t PyxOpen(int32_t* handle, const char*, int32_t) {
  if (handle) *handle = -1;
  return Fail(ENODEV);
}
PYX_API int32_t PyxClose(int32_t) { return Fail(EBADF); }
PYX_API int32_t PyxIoctl(int32_t, uint32_t, PyxIoctlParam*) { return Fail(EBADF); }
PYX_API int32_t PyxWrite(int32_t, const void*, int32_t) { return Fail(EBADF); }
PYX_API int32_t PyxRead(int32_t, void*, int32_t) { return Fail(EBADF); }
PYX_API int32_t PyxGetDeviceName(char* buffer, int32_t index) {
  if (buffer == nullptr || index != 0) return Fail(EINVAL);
  const char* dev = std::getenv("PYX_DEVICE");
  if (dev == nullptr || *dev == '\0') dev = "/dev/mq00";
  std::strncpy(buffer, dev, 259);
  buffer[259] = '\0';
  return 0;
}
PYX_API int32_t PyxGetLastError(void) { return t_last_error; }
}
