// A BusDriver that hands every call to another one: a test derives from it
// and overrides only the calls it bends (a wait cut short or moved onto a
// fake clock, a device lost). A new BusDriver method gets its forwarder
// here, once for every such wrapper.
#ifndef VRL_TESTING_FORWARDING_BUS_H_
#define VRL_TESTING_FORWARDING_BUS_H_

#include <cstdint>

#include "frame/bus_driver.h"
#include "platform/platform.h"

namespace vrl {

class ForwardingBus : public BusDriver {
 public:
  explicit ForwardingBus(BusDriver& inner) : inner_(inner) {}

  int32_t Open(int32_t* h, const char* d, int32_t m) override { return inner_.Open(h, d, m); }
  int32_t Close(int32_t h) override { return inner_.Close(h); }
  int32_t Ioctl(int32_t h, uint32_t c, void* b, uint32_t n) override {
    return inner_.Ioctl(h, c, b, n);
  }
  int32_t Write(int32_t h, const void* m, int32_t n) override { return inner_.Write(h, m, n); }
  int32_t Read(int32_t h, void* b, int32_t n) override { return inner_.Read(h, b, n); }
  int32_t GetDeviceName(char* b, int32_t i) override { return inner_.GetDeviceName(b, i); }
  int32_t GetLastError() override { return inner_.GetLastError(); }
  int LastErrno() override { return inner_.LastErrno(); }
  WaitResult WaitReadable(int32_t h, uint32_t timeout_ms) override {
    return inner_.WaitReadable(h, timeout_ms);
  }

 protected:
  BusDriver& inner() { return inner_; }

 private:
  BusDriver& inner_;
};

// The real driver with its waits on a fake host's clock: the handle (a
// descriptor of this host) is looked at once through `host`, and a wait
// with nothing there times out at once on the fake clock, which records it.
class FakeClockBus final : public ForwardingBus {
 public:
  explicit FakeClockBus(Platform& host, BusDriver& inner = BusDriver::Default())
      : ForwardingBus(inner), host_(host) {}
  WaitResult WaitReadable(int32_t h, uint32_t timeout_ms) override {
    return host_.WaitReadable(h, timeout_ms);
  }

 private:
  Platform& host_;
};

}  // namespace vrl

#endif  // VRL_TESTING_FORWARDING_BUS_H_
