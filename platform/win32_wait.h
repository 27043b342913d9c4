// Windows only: a wait on a kernel object of another library (the bus
// driver's event), with the calling thread's messages pumped as every wait of
// the Win32 host pumps them. The caller says what it waits on; the host's own
// descriptors are never guessed from a number.
#ifndef VRL_PLATFORM_WIN32_WAIT_H_
#define VRL_PLATFORM_WIN32_WAIT_H_

#include <cstdint>

#include "platform/platform.h"

namespace vrl::win32 {

// kReady once `event` (a HANDLE) is signalled, kTimedOut after timeout_ms,
// kFailed when it is not a handle to wait on.
WaitResult WaitEvent(void* event, uint32_t timeout_ms);

}  // namespace vrl::win32

#endif  // VRL_PLATFORM_WIN32_WAIT_H_
