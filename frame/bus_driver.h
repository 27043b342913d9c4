// The library's view of the bus driver. Default() forwards to the sibling
// library's dynamic symbols (PyxNthmi); tests pass a scripted bus instead.
// What a handle is belongs to the driver, so a handle is waited on through
// the driver too (WaitReadable): the sibling's handles are descriptors on
// POSIX (the poll rule of the POSIX host) and events on Windows (waited on
// with the thread's messages pumped); a fake answers from its script.
#ifndef VRL_FRAME_BUS_DRIVER_H_
#define VRL_FRAME_BUS_DRIVER_H_

#include <cstdint>

#include "platform/platform.h"

namespace vrl {

inline constexpr const char* kRealBusDevice = "/dev/mq00";
inline constexpr const char* kSimBusDevice = "/dev/zq00";
inline constexpr uint32_t kIoctlRegistApCmd = 0xE000F808u;
inline constexpr uint32_t kIoctlSimMode = 0xE000F830u;

class BusDriver {
 public:
  virtual ~BusDriver() = default;
  virtual int32_t Open(int32_t* handle, const char* device, int32_t mode) = 0;
  virtual int32_t Close(int32_t handle) = 0;
  virtual int32_t Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) = 0;
  virtual int32_t Write(int32_t handle, const void* message, int32_t count) = 0;
  virtual int32_t Read(int32_t handle, void* buffer, int32_t capacity) = 0;
  virtual int32_t GetDeviceName(char* buffer, int32_t index) = 0;
  virtual int32_t GetLastError() = 0;
  // The per-thread error number the driver left after a failed Write/Read.
  virtual int LastErrno() = 0;
  // Waits until a message can be read on `handle` (kReady), the time-out
  // passes (kTimedOut), the handle's bus end is lost (kLost) or the wait
  // itself fails (kFailed), with the outcomes of Platform::WaitReadable.
  virtual WaitResult WaitReadable(int32_t handle, uint32_t timeout_ms) = 0;

  static BusDriver& Default();
};

// Owner of an open bus handle: closes it once, through the driver it came from.
class BusHandle {
 public:
  BusHandle() = default;
  BusHandle(BusDriver* driver, int32_t handle) : driver_(driver), handle_(handle) {}
  BusHandle(const BusHandle&) = delete;
  BusHandle& operator=(const BusHandle&) = delete;
  BusHandle(BusHandle&& o) noexcept : driver_(o.driver_), handle_(o.handle_) { o.handle_ = -1; }
  BusHandle& operator=(BusHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      driver_ = o.driver_;
      handle_ = o.handle_;
      o.handle_ = -1;
    }
    return *this;
  }
  ~BusHandle() { Reset(); }

  bool valid() const { return handle_ >= 0 && driver_ != nullptr; }
  int32_t get() const { return handle_; }
  // Closes now and returns the driver's result (0 when nothing was open).
  int32_t Reset() {
    int32_t rc = 0;
    if (valid()) rc = driver_->Close(handle_);
    handle_ = -1;
    return rc;
  }

 private:
  BusDriver* driver_ = nullptr;
  int32_t handle_ = -1;
};

}  // namespace vrl

#endif  // VRL_FRAME_BUS_DRIVER_H_
