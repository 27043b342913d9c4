// The success scenario of every export as a table row, over the fakes: the
// scripted peers and bus answers it needs, the call through the public C
// entry point, and the results its contract allows when something under it
// fails. The torture sweep (every fallible call failed in turn) and the
// allocation sweep run over this one table; a new export gets a row here.
#ifndef VRL_TESTS_RELIABILITY_EXPORT_CASES_H_
#define VRL_TESTS_RELIABILITY_EXPORT_CASES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bus/bus_message.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "mngchannel/mng_frame.h"
#include "mngchannel/mng_status.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/scripted_bus.h"

namespace vrl::reliability {

// The collaborators of one run, installed as the exports' defaults for as
// long as the object lives.
struct Env {
  FakePlatform host;
  LogRecorder log;
  ScriptedBus bus;
  TempDir dir;
  // Paths of the custom-program scenarios, built before the call so that
  // the allocation sweep counts the export's allocations alone.
  const std::string dev = dir.Path("dev");
  const std::string prog = dir.Path("dev/Prog");
  const std::string project = dir.Path("project");
  const std::string new_folder = dir.Path("a/b/c");
  Env() { SetDefaultServicesForTesting(&log, &host, &bus); }
  ~Env() { SetDefaultServicesForTesting(nullptr, nullptr, nullptr); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

struct ExportCase {
  const char* name;
  std::function<void(Env&)> script;  // what a healthy station and disk answer
  std::function<uint32_t(Env&)> call;
  std::set<uint32_t> allowed;        // besides 0
  bool logs = true;                  // false: the export writes no log at all
};

inline Bytes MngAnswer(uint32_t command, const Bytes& param, uint32_t u32_return = 0) {
  mng::MngFrameHeader h;
  h.u32Command = command;
  h.u32Return = u32_return;
  h.u32ParamSize = static_cast<uint32_t>(param.size());
  Bytes out(mng::kMngHeaderSize);
  mng::EncodeHeader(h, out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}
inline Bytes StatusAnswer(uint32_t word) {
  Bytes p(mng::kGetStatusParamSize, 0);
  PutU32LE(p.data(), word);
  return MngAnswer(mng::kCmdGetMngStatus, p);
}
inline Bytes SetStatusAnswer(uint16_t status) {
  Bytes p(22, 0);
  PutU16LE(p.data(), status);
  return MngAnswer(mng::kCmdSetMngStatus, p);
}
inline Bytes StationAnswer(uint32_t result) {
  Bytes p(40, 0);
  PutU32LE(p.data() + 20, result);
  return MngAnswer(mng::kCmdSetStationStatus, p);
}

// A station on the scripted bus that answers every start/stop request.
inline void AnswerStartStop(ScriptedBus& bus) {
  bus.OnWrite([](const Bytes& m, ScriptedBus& b) {
    bus::Message answer;
    bus::EncodeStartStopAnswer(m.data(), m.size(), 0, &answer);
    b.Answer(answer);
  });
}

std::vector<ExportCase> ExportCases(const std::string& custom_testdata);

}  // namespace vrl::reliability

#endif  // VRL_TESTS_RELIABILITY_EXPORT_CASES_H_
