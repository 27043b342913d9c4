// The answer side of every management-channel export: the first input byte
// chooses the export, the second where the peer's stream is cut into
// segments, the third how the peer ends (close, reset, hang-up, silence);
// the rest is what the peer sends. Whatever the station answers, the export
// must return a result of its documented set, close its socket and make
// whole error reports, and leave nothing running once it has returned: the
// asynchronous start too sends its request and closes before it returns, so
// no call of one input reaches the fake platform of the next. Runs on the
// fake platform: no real socket, no sleep.
#include <cstddef>
#include <cstdint>
#include <set>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "fuzz/fuzz_checks.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/scripted_bus.h"

namespace {

constexpr const char* kIp = "127.81.0.1";

uint32_t Call(uint8_t which) {
  uint16_t a = 0, b = 0;
  uint32_t w = 0;
  switch (which % 8) {
    case 0:
      return VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &a);
    case 1:
      return VRLGetKESHMngStatus1("PJT", "FCS0101", kIp, 1, 1, &w);
    case 2:
      return VRLGetKESHStatus("PJT", "FCS0101", kIp, 1, 1, &a);
    case 3:
      return VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", kIp, 1, 1, &a, &b);
    case 4:
      return VRLKESHSetKESHMngStatus(kIp, which >> 3);
    case 5:
      return VRLStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1);
    case 6:
      return VRLStopKESHbySocket("PJT", "FCS0101", kIp, 1, 1);
    default:
      return VRLAsyncStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1);
  }
}

void RunOne(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint8_t which = data[0];
  const size_t step = 1 + data[1];
  const uint8_t end = data[2];
  vrl::Bytes stream(data + 3, data + size);
  std::vector<size_t> cuts;
  for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);

  static const int threads = vrl::fuzz::ThreadCount();
  vrl::FakePlatform host;
  vrl::LogRecorder log;
  vrl::ScriptedBus bus;
  vrl::SetDefaultServicesForTesting(&log, &host, &bus);
  vrl::PeerScript peer;
  if (!stream.empty()) peer.Segments(stream, cuts);
  switch (end % 4) {
    case 0:
      peer.Close();
      break;
    case 1:
      peer.Error(vrl::kErrorConnReset);
      break;
    case 2:
      peer.Lost();
      break;
    default:
      break;  // silent for ever: the time-outs end it, on the fake clock
  }
  host.AddPeer(peer);
  const uint32_t rc = Call(which);
  vrl::SetDefaultServicesForTesting(nullptr, nullptr, nullptr);

  const bool start_stop = which % 8 == 5 || which % 8 == 6;
  static const std::set<uint32_t> kChannel = {0, VRLERR_KESHCTRL_CONNECT, VRLERR_KESHCTRL_SOCKET,
                                              VRLERR_KESHCTRL_INVALIDANSWER,
                                              VRLERR_KESHCTRL_STATUSMISMATCH};
  // Start/stop pass the station's own 32-bit result on, and set status its
  // 16-bit one: any value may come back from those.
  if (!start_stop && which % 8 != 4 && !kChannel.count(rc)) __builtin_trap();
  if (which % 8 == 4 && rc > 0xFFFF && !kChannel.count(rc)) __builtin_trap();
  if (host.OpenHandles() != 0 || host.BlockedRecvs() != 0) __builtin_trap();
  vrl::fuzz::Check(vrl::fuzz::ThreadCount() == threads);
  const std::vector<vrl::LogCall> calls = log.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind != vrl::LogCall::kSetError) continue;
    if (i + 1 >= calls.size() || calls[i + 1].kind != vrl::LogCall::kErrorLog) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Once the fakes are gone, so is every descriptor they lent the calls.
  const int lowest = vrl::fuzz::LowestFreeDescriptor();
  RunOne(data, size);
  vrl::fuzz::Check(vrl::fuzz::LowestFreeDescriptor() == lowest);
  return 0;
}
