// The substitute bus driver's Windows build, as far as it goes: the relay to
// a bus gateway on a Linux host is not built yet, so no bus device is there.
// Every open fails with ENODEV (the error of an unknown device) and the
// device list is empty, which the control library reports as a missing bus,
// exactly as with a Windows host that has no bus adapter.
#include <windows.h>
#include <errno.h>
#include <stdint.h>

#include "PyxNthmi.h"

namespace {

// The calling thread's last driver error, in a slot of the system's own
// thread storage (this DLL links no C++ runtime).
DWORD ErrorSlot() {
  static const DWORD slot = ::TlsAlloc();
  return slot;
}

int32_t Fail(int err) {
  ::TlsSetValue(ErrorSlot(), reinterpret_cast<void*>(static_cast<intptr_t>(err)));
  errno = err;
  return -1;
}

}  // namespace

extern "C" {

PYX_API int32_t VRL_CALL PyxOpen(int32_t* handle, const char* deviceName, int32_t mode) {
  (void)deviceName;
  (void)mode;
  if (handle == nullptr) return Fail(EINVAL);
  *handle = -1;
  return Fail(ENODEV);
}

PYX_API int32_t VRL_CALL PyxOpenStation(int32_t* handle, const char* deviceName, uint32_t domainNo,
                                        uint32_t stationNo, int32_t mode) {
  (void)domainNo;
  (void)stationNo;
  return PyxOpen(handle, deviceName, mode);
}

PYX_API int32_t VRL_CALL PyxClose(int32_t) { return Fail(EBADF); }
PYX_API int32_t VRL_CALL PyxIoctl(int32_t, uint32_t, PyxIoctlParam*) { return Fail(EBADF); }
PYX_API int32_t VRL_CALL PyxWrite(int32_t, const void*, int32_t) { return Fail(EBADF); }
PYX_API int32_t VRL_CALL PyxSendTo(int32_t, uint32_t, uint32_t, const void*, int32_t) {
  return Fail(EBADF);
}
PYX_API int32_t VRL_CALL PyxRead(int32_t, void*, int32_t) { return Fail(EBADF); }

PYX_API int32_t VRL_CALL PyxGetDeviceName(char* buffer, int32_t index) {
  (void)index;
  if (buffer != nullptr) buffer[0] = '\0';
  return Fail(ENODEV);
}

PYX_API int32_t VRL_CALL PyxGetLastError(void) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(::TlsGetValue(ErrorSlot())));
}
PYX_API int32_t VRL_CALL PyxGetHandleStats(int32_t, PyxHandleStats*) { return Fail(EBADF); }
PYX_API int32_t VRL_CALL PyxResetDevice(const char*) { return 0; }

}  // extern "C"
