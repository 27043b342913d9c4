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
#include "frame/call_frame.h"
#include "mngchannel/mng_status.h"
#include "testing/fake_platform.h"
#include "testing/info_test_station.h"
#include "testing/log_recorder.h"
#include "testing/scripted_bus.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"
#include "wire/mng_frame.h"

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
  const std::string uca = dir.Path("load/proj");
  const std::string db = dir.Path("load/db");
  const std::string sys = dir.Path("load/sys");
  const std::string online = dir.Path("online");
  // The station-information scenarios answer from a station memory; its
  // scripted bus then takes the place of `bus` (Bus() names the one in use).
  std::unique_ptr<sim::StationMemory> memory;
  std::unique_ptr<bus::InfoTestStation> info;

  Env() { SetDefaultServicesForTesting(&log, &host, &bus); }
  ~Env() {
    // A test may have put a wrapper of its own in place; close through ours.
    SetDefaultServicesForTesting(&log, &host, &Bus());
    VRLCloseKeshInf();
    SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
  }
  ScriptedBus& Bus() { return info ? info->driver() : bus; }
  void UseInfoStation(sim::MemoryDescription d) {
    memory = std::make_unique<sim::StationMemory>(std::move(d));
    info = std::make_unique<bus::InfoTestStation>(memory.get());
    SetDefaultServicesForTesting(&log, &host, &info->driver());
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

struct ExportCase {
  const char* name;
  std::function<void(Env&)> script;  // what a healthy station and disk answer
  std::function<uint32_t(Env&)> call;
  std::set<uint32_t> allowed;  // besides 0
  bool logs = true;            // false: the export writes no log at all
  // The export hands a station's or the bus's 16-bit status on unchanged, so
  // any value up to 0xFFFF is also a documented result.
  bool passes_16bit = false;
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

// The local files of the offline-load scenarios (LoadingStation queues them
// with a station that answers everything).
void LoadingFiles(Env& e);

}  // namespace vrl::reliability

#endif  // VRL_TESTS_RELIABILITY_EXPORT_CASES_H_
