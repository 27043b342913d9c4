// The real libVRLKESHCtrl.so and libPyxNthmi.so against a keshsim process:
// start and stop a station over the bus and see its run state change over
// TCP too (the bySocket exports report "already running" / "not running"),
// and the other way round; a station number where no station listens is
// not delivered; a station given --trace shows both directions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

// The station results of the simulator (sim/mng_service.h), as both
// channels report them.
constexpr VRLRESULT kDone = 0, kAlreadyRunning = 1, kNotRunning = 2, kOtherStation = 4;

class BusSharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrl-bus-so-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VRL_LOG_DIR", (dir_ + "/log").c_str(), 1);
    // The simulator inherits the bus folder: both ends on this test's bus.
    ::setenv("PYX_BUS_DIR", (dir_ + "/bus").c_str(), 1);
    ::unsetenv("PYX_DEVICE");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

const char* kPlant = R"([[station]]
name = "FCS0205"
domain = 2
number = 5
ip = "127.30.9.1"
running = true

[[station]]
name = "SIM0101"
domain = 1
number = 1
ip = "127.30.9.2"
simulator = true
running = false
)";

TEST_F(BusSharedLibrary, RunStateIsSharedByBusAndTcp) {
  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(kPlant, {"--trace"}, &error)) << error;
  const char* ip = "127.30.9.1";

  EXPECT_EQ(VRLStopKESH("PJT", "FCS0205", ip, 2, 5), kDone);
  EXPECT_EQ(VRLStopKESHbySocket("PJT", "FCS0205", ip, 2, 5), kNotRunning);
  EXPECT_EQ(VRLStopKESH("PJT", "FCS0205", ip, 2, 5), kNotRunning);
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0205", ip, 2, 5), kDone);
  EXPECT_EQ(VRLStartKESH("PJT", "FCS0205", ip, 2, 5), kAlreadyRunning);
  EXPECT_EQ(VRLStopKESH("PJT", "FCS0205", nullptr, 258, 5), kDone);  // only the low 8 bits count
  EXPECT_EQ(VRLStartKESH("PJT", "FCS0205", "", 2, 5), kDone);
  EXPECT_EQ(VRLStartKESH("PJT", "OTHER", ip, 2, 5), kOtherStation);

  // Async: carried out, not answered; the TCP side sees the result.
  EXPECT_EQ(VRLAsyncStopKESH("PJT", "FCS0205", ip, 2, 5), 0u);
  EXPECT_TRUE(
      WaitFor([&] { return VRLStartKESHbySocket("PJT", "FCS0205", ip, 2, 5) == kDone; }, 5000));
  EXPECT_EQ(VRLAsyncStartKESH("PJT", "FCS0205", ip, 2, 5), 0u);  // already running: no harm

  // A simulator station is on the control bus as well.
  EXPECT_EQ(VRLStartKESH("PJT", "SIM0101", nullptr, 1, 1), kDone);

  // Nobody at 2/6 (or on domain 3): not delivered, at once.
  EXPECT_EQ(VRLStartKESH("PJT", "FCS0206", ip, 2, 6), VRLERR_KESHCTRL_NODEST);
  EXPECT_EQ(VRLStopKESH("PJT", "FCS0305", ip, 3, 5), VRLERR_KESHCTRL_NODEST);
  EXPECT_EQ(VRLAsyncStopKESH("PJT", "FCS0206", ip, 2, 6), 0u);

  // Refused before the bus is touched.
  EXPECT_EQ(VRLStartKESH("PJT", "FCS0205", ip, 2, 65), VRLERR_COMMON_INVALIDNUMBER);

  sim.KeepOutput();
  EXPECT_EQ(sim.Stop(), 0);
  const std::string out = sim.Stdout();
  EXPECT_NE(out.find("bus /dev/mq00 PJT/FCS0205 rx from node 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("bus /dev/mq00 PJT/FCS0205 tx to node 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("cmdCode 0x0661"), std::string::npos) << out;
  EXPECT_NE(out.find("cmdCode 0x0662"), std::string::npos) << out;
}

}  // namespace
}  // namespace vrl::testing
