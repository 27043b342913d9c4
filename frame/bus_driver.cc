#include "frame/bus_driver.h"

#include <cerrno>
#include <cstdint>

#include "PyxNthmi.h"
#ifdef _WIN32
#include "platform/win32_wait.h"
#endif

namespace vrl {
namespace {

class SiblingBusDriver final : public BusDriver {
 public:
  int32_t Open(int32_t* handle, const char* device, int32_t mode) override {
    return PyxOpen(handle, device, mode);
  }
  int32_t Close(int32_t handle) override { return PyxClose(handle); }
  int32_t Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) override {
    PyxIoctlParam param{buffer, length};
    return PyxIoctl(handle, code, &param);
  }
  int32_t Write(int32_t handle, const void* message, int32_t count) override {
    return PyxWrite(handle, message, count);
  }
  int32_t Read(int32_t handle, void* buffer, int32_t capacity) override {
    return PyxRead(handle, buffer, capacity);
  }
  int32_t GetDeviceName(char* buffer, int32_t index) override {
    return PyxGetDeviceName(buffer, index);
  }
  int32_t GetLastError() override { return PyxGetLastError(); }
  int LastErrno() override { return errno; }
  WaitResult WaitReadable(int32_t handle, uint32_t timeout_ms) override {
#ifdef _WIN32
    // PyxNthmi.h: on Windows a handle is the number of an event that is
    // signalled while a message can be read.
    return win32::WaitEvent(reinterpret_cast<void*>(static_cast<intptr_t>(handle)), timeout_ms);
#else
    // A handle is the descriptor of the driver's socket: the host's poll rule.
    return Platform::Default().WaitReadable(handle, timeout_ms);
#endif
  }
};

}  // namespace

BusDriver& BusDriver::Default() {
  static SiblingBusDriver driver;
  return driver;
}

}  // namespace vrl
