// The ten management-channel exports against the simulator over loopback.
// Each test has its own address in 127.20.0.0/16.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "mngchannel/mng_frame.h"
#include "testing/log_recorder.h"
#include "tests/integration/sim_fixture.h"

namespace vrl::testing {
namespace {

using sim::Fault;
using sim::FaultSet;

// Each test runs the exports in this process against its own InProcessSim, while log_ stands in as
// their log service. TearDown passes nulls again, so that the default services no longer point at
// a recorder about to be destroyed with the fixture.
class MngExports : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultServicesForTesting(&log_, nullptr, nullptr); }
  void TearDown() override { SetDefaultServicesForTesting(nullptr, nullptr, nullptr); }

  // Turns a fault list as written in the tables into a FaultSet. A list that does not parse fails
  // the test through EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller carries on with whatever f then holds.
  static FaultSet Faults(const char* list) {
    FaultSet f;
    std::string error;
    EXPECT_TRUE(FaultSet::ParseList(list, &f, &error)) << error;
    return f;
  }
  // Writes the station's state directly, past the set command, so a test can also put 0 or 11 in
  // force, which the service would not keep. The lock is needed because the running simulator
  // shares this state. Leaving out key resets the key code to 0.
  static void SetStatus(sim::SimStation& s, uint16_t status, uint16_t key = 0) {
    std::lock_guard<std::mutex> lock(s.state().mu);
    s.state().mng_status = status;
    s.state().key_code = key;
  }
  static bool Running(sim::SimStation& s) {
    std::lock_guard<std::mutex> lock(s.state().mu);
    return s.state().running;
  }
  static uint16_t MngStatus(sim::SimStation& s) {
    std::lock_guard<std::mutex> lock(s.state().mu);
    return s.state().mng_status;
  }

  LogRecorder log_;
};

// Reads each status twice: raw through VRLGetKESHMngStatus, which passes 0 to 11 unchanged, and
// mapped through VRLGetKESHStatus. Status 4, for example, gives kWant[4] = 2, while 0 and 11 have
// no entry and must give VRLERR_KESHCTRL_INVALIDANSWER.
TEST_F(MngExports, EveryStatusOfTheMappingTable) {
  const char* ip = "127.20.1.1";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  // Management status -> simplified state; -1: no simplified state.
  const int kWant[] = {-1, 3, 3, 3, 2, 1, 4, 3, 2, 3, 3, -1};
  for (uint16_t status = 0; status <= 11; ++status) {
    SCOPED_TRACE(status);
    SetStatus(sim.station(), status, 0);
    // Both start values lie outside anything the calls may store here, so an output that was not
    // written shows up in the comparisons.
    uint16_t raw = 0xFFFF, state = 0xBEEF;
    EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &raw), 0u);
    EXPECT_EQ(raw, status);
    uint32_t want = kWant[status] < 0 ? VRLERR_KESHCTRL_INVALIDANSWER : 0;
    EXPECT_EQ(VRLGetKESHStatus("PJT", "FCS0101", ip, 1, 1, &state), want);
    // On a status without a simplified state the caller's variable must keep 0xBEEF: the error
    // comes back without a store.
    EXPECT_EQ(state, kWant[status] < 0 ? 0xBEEF : kWant[status]);
  }
}

TEST_F(MngExports, KeyCodeAndStatusWord) {
  const char* ip = "127.20.1.2";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  SetStatus(sim.station(), 4, 18);
  uint16_t state = 0, key = 0;
  EXPECT_EQ(VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", ip, 1, 1, &state, &key), 0u);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(key, 18);
  uint32_t word = 0;
  EXPECT_EQ(VRLGetKESHMngStatus1("", "", ip, 0, 0, &word), 0u) << "only the address is checked";
  // The key code fills the high 16 bits and the status the low ones: 18 is 0x12, so key 18 with
  // status 4 gives 0x00120004.
  EXPECT_EQ(word, 0x00120004u);

  // Status 11 cannot be mapped, yet the key code is still delivered. Both outputs are reset first,
  // so that the 18 read above cannot pass for a new one.
  SetStatus(sim.station(), 11, 18);
  key = 0;
  state = 0xBEEF;
  EXPECT_EQ(VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", ip, 1, 1, &state, &key),
            VRLERR_KESHCTRL_INVALIDANSWER);
  EXPECT_EQ(key, 18);
  EXPECT_EQ(state, 0xBEEF);
  EXPECT_EQ(VRLCheckKESHMngStatus(), 0u);
}

TEST_F(MngExports, SetStatusAndItsRefusals) {
  const char* ip = "127.20.1.3";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  sim::SimStation& st = sim.station();

  // 0xFFFF0007 cut to its low 16 bits is 7. The parameter compared below is zero after its first
  // byte, which shows that the upper half is dropped before sending and not by the station.
  EXPECT_EQ(VRLKESHSetKESHMngStatus(ip, 0xFFFF0007u), 0u);
  EXPECT_EQ(MngStatus(st), 7) << "only the low 16 bits count";
  std::vector<sim::ReceivedFrame> frames = st.ReceivedFrames();
  ASSERT_EQ(frames.size(), 1u);
  Bytes want_param(22, 0);
  want_param[0] = 7;
  EXPECT_EQ(frames[0].param, want_param);
  EXPECT_EQ(frames[0].header.u32Command, mng::kCmdSetMngStatus);
  EXPECT_EQ(frames[0].header.szDstAddr, ip);
  EXPECT_EQ(frames[0].header.szSrcAddr, "0.0.0.0");

  // The return code and the station's state are judged apart, because they can disagree: a call
  // may fail although the station has already taken the new status.
  const struct {
    const char* faults;
    uint32_t status;
    uint32_t want;
    uint16_t now;  // the status in force afterwards
  } cases[] = {
      {"status-mismatch", 3, VRLERR_KESHCTRL_STATUSMISMATCH, 7},
      {"set-result=5", 3, 5, 7},
      {"", 11, VRLERR_KESHCTRL_STATUSMISMATCH, 7},  // the service keeps 1..10 only
      {"return-failure", 3, 0, 3},                  // u32Return is not judged here
      // The service acted; only its answer went wrong.
      {"close-after-header", 3, VRLERR_KESHCTRL_SOCKET, 3},
      {"wrong-command", 3, VRLERR_KESHCTRL_INVALIDANSWER, 3},
      {"short-answer", 3, VRLERR_KESHCTRL_INVALIDANSWER, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // Every row starts from 7. Otherwise the 3 left by the return-failure row would make the later
    // rows pass even if the station had ignored their requests.
    SetStatus(st, 7);
    st.SetFaults(Faults(c.faults));
    EXPECT_EQ(VRLKESHSetKESHMngStatus(ip, c.status), c.want);
    EXPECT_EQ(MngStatus(st), c.now);
  }
}

TEST_F(MngExports, ReadFaultsGiveTheirCodes) {
  const char* ip = "127.20.1.4";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  SetStatus(sim.station(), 8);
  // `stored` says whether the output is written, which does not follow from the return code:
  // return-failure reports an error and still delivers the status 8, whereas the other failing
  // rows leave 0xBEEF in place.
  const struct {
    const char* faults;
    uint32_t want;
    bool stored;
  } cases[] = {
      {"", 0, true},
      {"split-header", 0, true},
      {"return-failure", VRLERR_KESHCTRL_INVALIDANSWER, true},
      {"close-on-accept", VRLERR_KESHCTRL_SOCKET, false},
      {"close-after-header", VRLERR_KESHCTRL_SOCKET, false},
      {"bad-mark", VRLERR_KESHCTRL_INVALIDANSWER, false},
      {"wrong-command", VRLERR_KESHCTRL_INVALIDANSWER, false},
      {"short-answer", VRLERR_KESHCTRL_INVALIDANSWER, false},
      {"oversize-param", VRLERR_KESHCTRL_INVALIDANSWER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    sim.station().SetFaults(Faults(c.faults));
    uint16_t status = 0xBEEF;
    EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &status), c.want);
    EXPECT_EQ(status, c.stored ? 8 : 0xBEEF);
  }
}

// The station's own refusals come back as the export's return value, so the order of calls
// matters: each one relies on the running state left by the one before.
TEST_F(MngExports, StartAndStopBySocket) {
  const char* ip = "127.20.1.5";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  sim::SimStation& st = sim.station();
  ASSERT_TRUE(Running(st));
  EXPECT_EQ(VRLStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_FALSE(Running(st));
  EXPECT_EQ(VRLStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), sim::kStationResultNotRunning);
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_TRUE(Running(st));
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0101", ip, 1, 1), sim::kStationResultAlreadyRunning);
  // The station is running at this point, yet the answer is OtherStation and not AlreadyRunning: a
  // wrong name takes precedence over the run state.
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS9999", ip, 1, 1), sim::kStationResultOtherStation);

  // Empties the record, so that the next request is the only frame and can be checked as
  // frames[0].
  st.ClearReceivedFrames();
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "", ip, 1, 1), sim::kStationResultOtherStation);
  std::vector<sim::ReceivedFrame> frames = st.ReceivedFrames();
  ASSERT_EQ(frames.size(), 1u);
  // The parameter is 40 bytes and begins with 1 for a start; the asynchronous test sees 2 there
  // for a stop.
  Bytes want(40, 0);
  want[0] = 1;
  EXPECT_EQ(frames[0].param, want) << "an empty name sends a name field of zeros";
  EXPECT_EQ(frames[0].header.u32NoReply, 0u);
  EXPECT_EQ(frames[0].header.u32ParamSize, 40u);

  st.SetFaults(Faults("station-result=0x2050ABCD"));
  EXPECT_EQ(VRLStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0x2050ABCDu)
      << "the station's result comes back unchanged";
  st.SetFaults(Faults("short-answer"));
  EXPECT_EQ(VRLStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), VRLERR_KESHCTRL_INVALIDANSWER);
}

TEST_F(MngExports, AsyncVariantsDoNotWaitForTheAnswer) {
  const char* ip = "127.20.1.6";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  sim::SimStation& st = sim.station();

  // With a station that never answers, a prompt return can only mean that the export did not wait
  // for one.
  st.SetFaults(Faults("no-answer"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(VRLAsyncStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The export may return before the station has read the request, so the record is polled. ASSERT
  // guards the indexing on the next line.
  ASSERT_TRUE(WaitFor([&] { return st.ReceivedFrames().size() == 1; }));
  sim::ReceivedFrame f = st.ReceivedFrames()[0];
  // This header field is what sets the variants apart on the wire: it is 1 here and 0 in the frame
  // of a waiting start.
  EXPECT_EQ(f.header.u32NoReply, 1u);
  EXPECT_EQ(f.param[0], 2);
  EXPECT_TRUE(Running(st)) << "the silent service did not act";

  st.SetFaults({});
  EXPECT_EQ(VRLAsyncStopKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_TRUE(WaitFor([&] { return !Running(st); }));
  EXPECT_EQ(VRLAsyncStartKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_TRUE(WaitFor([&] { return Running(st); }));
  // Even a refusal is not seen: the answer is never read. The station still
  // gets the request before the test ends: nothing is left in flight when
  // the simulator stops.
  const size_t frames = st.ReceivedFrames().size();
  // The station is already running, so the waiting variant would return
  // kStationResultAlreadyRunning here; this one still returns 0.
  EXPECT_EQ(VRLAsyncStartKESHbySocket("PJT", "FCS0101", ip, 1, 1), 0u);
  EXPECT_TRUE(WaitFor([&] { return st.ReceivedFrames().size() == frames + 1; }));
  EXPECT_TRUE(sim.WaitIdle());
}

// Seven invalid calls are followed by one valid call. Since the totals at the end must be exactly
// one connection and one frame, none of the seven can have reached the station.
TEST_F(MngExports, ValidationComesBeforeAnyConnection) {
  const char* ip = "127.20.1.7";
  sim::SimulatorOptions options;
  options.log_level = sim::LogLevel::kDebug;  // every accepted connection is logged
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  uint16_t s16 = 0;
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0101", ip, 0, 1), VRLERR_COMMON_INVALIDNUMBER);
  EXPECT_EQ(VRLAsyncStopKESHbySocket("PJT", "FCS0101", ip, 1, 65), VRLERR_COMMON_INVALIDNUMBER);
  EXPECT_EQ(VRLStopKESHbySocket("", "FCS0101", ip, 1, 1), VRLERR_COMMON_INVALIDPROJECT);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", "", 1, 1, &s16), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(VRLGetKESHStatus("PJT", "FCS0101", nullptr, 1, 1, &s16), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(VRLKESHSetKESHMngStatus("", 3), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, nullptr), VRLERR_COMMON_INVALIDPARAM);
  // One good call so that the log would show connections if any were made.
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &s16), 0u);
  // The log and the frame record are counted only once the simulator is idle, when the valid call
  // has been fully dealt with.
  ASSERT_TRUE(sim.WaitIdle());
  EXPECT_EQ(sim.LinesWith(": connected").size(), 1u);
  EXPECT_EQ(sim.station().ReceivedFrames().size(), 1u);
}

// Compares the whole sequence of log calls for one failed read, so a missing, extra or reordered
// entry fails as well as a changed text.
TEST_F(MngExports, ReportsOfAFailedReadAreComplete) {
  const char* ip = "127.20.1.8";
  InProcessSim sim(PlantOf({TestStation(ip)}));
  sim.station().SetFaults(Faults("bad-mark"));
  uint16_t s = 0;
  ASSERT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &s), VRLERR_KESHCTRL_INVALIDANSWER);
  std::vector<LogCall> want = {
      {LogCall::kInit, kModuleId, 0, "KESH", ""},
      {LogCall::kEvent, kEventExport, 0,
       "Call VRLGetKESHMngStatus(PJT, FCS0101, 127.20.1.8, 1, 1, U16*)[LibVRLKESHCtrl.dll].", ""},
      {LogCall::kSetError, kModuleId, VRLERR_KESHCTRL_INVALIDANSWER,
       "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(header mark).", ""},
      {LogCall::kErrorLog, 0, 0, kModuleFileName, ""},
  };
  // The text carries the error code in decimal: 542142471 is 0x20507007. It is a literal, so it
  // must follow any change to VRLERR_KESHCTRL_INVALIDANSWER.
  for (const LogCall& c :
       LogRecorder::FullReport(VRLERR_KESHCTRL_INVALIDANSWER,
                               "VRLGetKESHMngStatus() error. WaitForReceiveFrame() = 542142471")) {
    want.push_back(c);
  }
  EXPECT_EQ(log_.calls(), want);
}

TEST_F(MngExports, ManyClientsAtOnceAndAStalledOne) {
  const char* ip = "127.20.1.9";
  sim::SimulatorOptions options;
  options.mng.frame_timeout_ms = 60000;  // the stalled client stays for the whole test
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  SetStatus(sim.station(), 4, 3);

  // A client that sends half a header and then nothing.
  Platform& host = Platform::Default();
  // Must stay open to the end of the test: it is the one connection the final count expects.
  UniqueFd stalled;
  ASSERT_EQ(host.TcpOpen(ip, mng::kMngPort, &stalled), 0u);
  uint8_t half[40] = {0x56, 0x21, 0x96, 0x58};
  ASSERT_EQ(host.Send(stalled.get(), half, sizeof half).n, 40);

  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        uint32_t word = 0;
        // Key 3 and status 4 make the word 0x00030004. Workers only count good answers in an
        // atomic; the verdict is given once, after the join, as 8 * 40 = 320.
        if (VRLGetKESHMngStatus1("PJT", "FCS0101", ip, 1, 1, &word) == 0 && word == 0x30004u) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // The simulator may notice a client's close a little after the export has returned, so the count
  // is polled until it falls to 1.
  EXPECT_TRUE(WaitFor([&] { return sim.sim().MngConnectionCount() == 1; }))
      << "only the stalled client is left";
}

}  // namespace
}  // namespace vrl::testing
