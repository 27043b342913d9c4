// The real libVRLKESHCtrl.so against a keshsim process: every management
// export, on its success path and on each failure path a station can take,
// leaves the process with the descriptors it had before the call (the log
// service's own files, which it may keep open, left aside).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

struct Station {
  const char* ip;
  const char* faults;  // "" none; nullptr: no station at this address
};

// One table serves both sides: Plant() configures the simulator from it, and the test calls every
// address in it. A new failure path needs only a new row.
const Station kStations[] = {
    {"127.20.2.1", ""},
    {"127.20.2.2", "close-on-accept"},
    {"127.20.2.3", "close-after-header"},
    {"127.20.2.4", "bad-mark"},
    {"127.20.2.5", "short-answer"},
    {"127.20.2.6", "no-answer"},
    {"127.20.2.7", "status-mismatch"},
    {"127.20.2.8", "oversize-param"},
    {"127.20.2.9", "return-failure"},
    {"127.20.2.10", nullptr},  // nothing listens: connect is refused
};

// Writes the simulator's configuration with one [[station]] block per row, leaving out rows whose
// faults pointer is null. Numbers run over the rows written: the first becomes FCS011 with number
// 1, the second FCS012 with number 2. The start and stop calls below all use the name FCS011,
// which belongs to the first station alone.
std::string Plant() {
  std::string out;
  int n = 1;
  for (const Station& s : kStations) {
    if (s.faults == nullptr) continue;
    out += "[[station]]\nname = \"FCS01" + std::to_string(n) + "\"\nnumber = " + std::to_string(n) +
           "\nip = \"" + s.ip + "\"\n";
    // Belongs to the block opened just above, so it has to be added before the next [[station]]
    // header.
    if (*s.faults) out += std::string("faults = [\"") + s.faults + "\"]\n";
    ++n;
  }
  return out;
}

// One export with its arguments bound, apart from the address, so that functions of different
// signatures can be run from one loop.
struct Export {
  const char* name;
  bool waits_for_answer;  // would sit out the 60 s time-out on a silent station
  std::function<VRLRESULT(const char* ip)> call;
};

// Counts this process's open descriptors right before and after each call and expects the same
// number, whatever the call returns. Ten exports at ten addresses, less the seven waiting ones at
// the silent station, make 93 calls.
TEST(MngSharedLibrary, NoDescriptorLeftOpenOnAnyPath) {
  // mkdtemp fills in the X's in place, so this has to be a writable array. OpenFdCount later gets
  // the same path, to leave the log files out of its count.
  char log_dir[] = "/tmp/vrl-mng-so-XXXXXX";
  ASSERT_NE(::mkdtemp(log_dir), nullptr);
  ::setenv("VRL_LOG_DIR", log_dir, 1);

  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(Plant(), {}, &error)) << error;

  // The lambdas below write here through reference captures. The values are never checked; only
  // return codes and descriptor counts matter.
  uint16_t s16 = 0, key = 0;
  uint32_t s32 = 0;
  const Export exports[] = {
      {"VRLGetKESHMngStatus", true,
       [&](const char* ip) { return VRLGetKESHMngStatus("PJT", "S", ip, 1, 1, &s16); }},
      {"VRLGetKESHMngStatus1", true,
       [&](const char* ip) { return VRLGetKESHMngStatus1("PJT", "S", ip, 1, 1, &s32); }},
      {"VRLGetKESHStatus", true,
       [&](const char* ip) { return VRLGetKESHStatus("PJT", "S", ip, 1, 1, &s16); }},
      {"VRLGetKESHStatusAndKeyCode", true,
       [&](const char* ip) {
         return VRLGetKESHStatusAndKeyCode("PJT", "S", ip, 1, 1, &s16, &key);
       }},
      {"VRLCheckKESHMngStatus", false, [](const char*) { return VRLCheckKESHMngStatus(); }},
      {"VRLKESHSetKESHMngStatus", true,
       [](const char* ip) { return VRLKESHSetKESHMngStatus(ip, 4); }},
      {"VRLStartKESHbySocket", true,
       [](const char* ip) { return VRLStartKESHbySocket("PJT", "FCS011", ip, 1, 1); }},
      {"VRLStopKESHbySocket", true,
       [](const char* ip) { return VRLStopKESHbySocket("PJT", "FCS011", ip, 1, 1); }},
      {"VRLAsyncStartKESHbySocket", false,
       [](const char* ip) { return VRLAsyncStartKESHbySocket("PJT", "FCS011", ip, 1, 1); }},
      {"VRLAsyncStopKESHbySocket", false,
       [](const char* ip) { return VRLAsyncStopKESHbySocket("PJT", "FCS011", ip, 1, 1); }},
  };

  int calls = 0, failures = 0;
  for (const Export& e : exports) {
    for (const Station& s : kStations) {
      // The null test must come first, because a std::string cannot be built from a null pointer.
      bool silent = s.faults && std::string(s.faults) == "no-answer";
      if (silent && e.waits_for_answer) continue;
      SCOPED_TRACE(std::string(e.name) + " at " + s.ip + " (" +
                   (s.faults ? s.faults : "nothing listens") + ")");
      // Taken anew for each call, so a leak is reported under the export and address that caused
      // it and does not upset the rows after it.
      int before = OpenFdCount(log_dir);
      VRLRESULT rc = e.call(s.ip);
      EXPECT_EQ(OpenFdCount(log_dir), before);
      ++calls;
      // Single return codes are not asserted; the totals after the loops only check that both
      // outcomes occurred often enough.
      if (rc != 0) ++failures;
    }
  }
  // Validation failures, which must not even open a socket.
  const std::function<VRLRESULT()> invalid[] = {
      [] { return VRLStartKESHbySocket("PJT", "S", "127.20.2.1", 0, 1); },
      [] { return VRLAsyncStopKESHbySocket("", "S", "127.20.2.1", 1, 1); },
      [&] { return VRLGetKESHMngStatus("PJT", "S", "", 1, 1, &s16); },
      [] { return VRLKESHSetKESHMngStatus(nullptr, 3); },
  };
  // The same count around calls with bad arguments: a number of 0, an empty project, an empty
  // address and a null one. Each must return an error.
  for (const auto& call : invalid) {
    int before = OpenFdCount(log_dir);
    EXPECT_NE(call(), 0u);
    EXPECT_EQ(OpenFdCount(log_dir), before);
  }
  EXPECT_GT(failures, 40) << "the table must really walk the failure paths";
  EXPECT_GT(calls - failures, 5);
  EXPECT_EQ(sim.Stop(), 0) << "keshsim ends cleanly on SIGTERM";
  std::string rm = std::string("rm -rf ") + log_dir;
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
}  // namespace vrl::testing
