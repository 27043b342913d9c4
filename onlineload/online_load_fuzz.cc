// libFuzzer target: the library's side of the loading conversation against
// a station that answers with arbitrary bytes. Each request written takes
// the next pieces of the input as the receive buffers that follow it (a
// 1-byte count, then per buffer a 2-byte length and the bytes). LoadUCA must
// end (time-outs run on the fake clock) with one of its documented results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VRLKESHCtrl.h"
#include "onlineload/online_load_uca.h"
#include "testing/loading_station.h"
#include "testing/log_recorder.h"
#include "wire/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vrl;
  using namespace vrl::online;
  if (size < 1) return 0;
  ScriptedBus bus;
  LogRecorder log;
  size_t at = 1;
  bus.SetResponder([&](const Message&, ScriptedBus& b) {
    if (at >= size) return;
    int count = data[at++] % 4;
    for (int i = 0; i < count && at + 2 <= size; ++i) {
      size_t n = GetU16LE(data + at) % (bus::kReceiveBufferSize + 1);
      at += 2;
      if (n > size - at) n = size - at;
      ReceiveBuffer buf{};
      std::memcpy(buf.data(), data + at, n);
      at += n;
      Message m;
      std::memcpy(m.data(), buf.data() + bus::kReceiveMessageOffset, bus::kMessageSize);
      b.QueueReceive(GetU32LE(buf.data()), m);
    }
  });
  CVRLKESHOnlineLoadUCA lumo(bus, log);
  lumo.SetDeviceName((data[0] & 1) ? "/dev/zq00" : "/dev/mq00");
  for (int i = 0; i < 1 + (data[0] >> 6); ++i) lumo.AddLoadEntry("UCA");
  if (!lumo.OpenAndIOCtrl()) std::abort();
  uint32_t rc = lumo.LoadUCA(1, 1);
  lumo.Close();
  switch (rc) {
    case 0:
    case kLoadNotDelivered:
    case VRLERR_KESHCTRL_REOPEN:
    case VRLERR_KESHCTRL_BUSIO:
    case VRLERR_KESHCTRL_NODEST:
    case VRLERR_KESHCTRL_ISCOMMONFILE:
    case VRLERR_KESHCTRL_KESHONLD:
      break;
    default:
      std::abort();
  }
  if (bus.OpenHandles() != 0) std::abort();
  return 0;
}
