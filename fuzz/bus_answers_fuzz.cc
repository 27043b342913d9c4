// The bus answer loop of start/stop: the first input byte chooses the
// export; the rest is a list of bus events, each a kind byte and, for an
// answer, a length byte pair and that many bytes of message (a receive kind
// from the kind byte). Whatever the bus delivers, in whatever order with
// losses and read errors between, the export must end with a result of its
// set, with every bus handle it opened closed exactly once and nothing left
// running (the asynchronous ones send and return; no worker stays behind).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "fuzz/fuzz_checks.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/scripted_bus.h"
#include "wire/bus_message.h"

namespace {

void RunOne(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t which = data[0];
  static const int threads = vrl::fuzz::ThreadCount();
  vrl::FakePlatform host;
  vrl::LogRecorder log;
  vrl::ScriptedBus bus;
  size_t at = 1;
  int events = 0;
  while (at < size && events < 64) {
    const uint8_t kind = data[at++];
    ++events;
    switch (kind % 8) {
      case 0:
        bus.ReadZero();
        break;
      case 1:
        bus.ReadError(EIO);
        break;
      case 2:
        bus.Lost();
        break;
      default: {
        if (at + 2 > size) break;
        size_t n = (size_t{data[at]} << 8 | data[at + 1]) % (vrl::bus::kMessageSize + 1);
        at += 2;
        if (n > size - at) n = size - at;
        vrl::Bytes m(data + at, data + at + n);
        at += n;
        bus.Answer(m, kind >> 3);
        break;
      }
    }
  }
  vrl::SetDefaultServicesForTesting(&log, &host, &bus);
  uint32_t rc;
  switch (which % 4) {
    case 0:
      rc = VRLStartKESH("PJT", "FCS0101", "127.81.0.2", 1, 1);
      break;
    case 1:
      rc = VRLStopKESH("PJT", "FCS0101", "127.81.0.2", 1, 1);
      break;
    case 2:
      rc = VRLAsyncStartKESH("PJT", "FCS0101", "127.81.0.2", 1, 1);
      break;
    default:
      rc = VRLAsyncStopKESH("PJT", "FCS0101", "127.81.0.2", 1, 1);
      break;
  }
  vrl::SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
  // Start and stop pass the station's result on as it is; the async ones
  // read no answer, so only the bus's own codes may come back from them.
  static const std::set<uint32_t> kBus = {0, VRLERR_KESHCTRL_BUSIO, VRLERR_KESHCTRL_REOPEN,
                                          VRLERR_KESHCTRL_NODEST, VRLERR_KESHCTRL_TIMEOUT};
  if (which % 4 >= 2 && !kBus.count(rc)) __builtin_trap();
  if (bus.OpenHandles() != 0 || bus.BadCloses() != 0 || host.OpenHandles() != 0) __builtin_trap();
  vrl::fuzz::Check(vrl::fuzz::ThreadCount() == threads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Once the fakes are gone, so is every descriptor they lent the calls.
  const int lowest = vrl::fuzz::LowestFreeDescriptor();
  RunOne(data, size);
  vrl::fuzz::Check(vrl::fuzz::LowestFreeDescriptor() == lowest);
  return 0;
}
