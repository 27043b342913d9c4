// The simulated stations on the substitute bus, in-process: the library's
// own start/stop code talks to them through the real driver.
#include "sim/station/bus_station.h"

#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "PyxNthmi.h"
#include "bus/bus_start_stop.h"
#include "frame/bus_driver.h"
#include "frame/log_service.h"
#include "sim/plant/plant.h"
#include "sim/station/simulator.h"
#include "testing/fake_platform.h"
#include "testing/forwarding_bus.h"
#include "testing/log_recorder.h"
#include "wire/bus_message.h"

namespace vrl::sim {
namespace {

// Each test its own bus folder and loopback addresses 127.30.<net>.x.
class SimBus : public ::testing::Test {
 protected:
  // mkdtemp writes the folder's name into tmpl, hence the writable array. The bus folder has to be
  // set before StartSim or a client call, since both sides must meet in it; PYX_DEVICE is cleared
  // to keep out a value from the caller's environment.
  void SetUp() override {
    char tmpl[] = "/tmp/simbustest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("PYX_BUS_DIR", dir_.c_str(), 1);
    unsetenv("PYX_DEVICE");
  }
  void TearDown() override {
    // Comes first because the log and trace callbacks use mu_, trace_ and log_lines_, which are
    // declared after sim_ and so would be destroyed before it; the bus folder must also stay until
    // the stations are off it.
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Three stations: FCS0101 (1/1, running), FCS0201 (2/1, stopped) and
  // SIM0103 (1/3, running, also on the simulator bus); `extra` goes into
  // FCS0101's table.
  void StartSim(int net, const std::string& extra = "") {
    const std::string text = Format(R"(
[[station]]
name = "FCS0101"
domain = 1
number = 1
ip = "127.30.%d.1"
%s
[[station]]
name = "FCS0201"
domain = 2
number = 1
ip = "127.30.%d.2"
running = false
[[station]]
name = "SIM0103"
domain = 1
number = 3
ip = "127.30.%d.3"
simulator = true
)",
                                    net, extra.c_str(), net, net);
    Plant plant;
    std::string error;
    ASSERT_TRUE(ParsePlant(text, &plant, &error)) << error;
    SimulatorOptions options;
    options.log = [this](LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_lines_.push_back(line);
    };
    options.log_level = LogLevel::kDebug;
    sim_ = std::make_unique<Simulator>(std::move(plant), options);
    // Filled by position: trace on, then the sink; refuse_taken and no_bus stay false. The service
    // has to be added before Start.
    service_ = &AddBusService(*sim_, {true, [this](const TraceRecord& r) {
                                        std::lock_guard<std::mutex> lock(mu_);
                                        trace_ += FormatTrace(r);
                                      }});
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  // Goes through the library's client code, so the result is either the station's answer or one of
  // the library's VRLERR codes.
  uint32_t Start(uint32_t d, uint32_t s, const char* name, BusDriver& bus = BusDriver::Default()) {
    Services services{log_, Platform::Default(), bus};
    return bus::StartKESH(services, "PJT", name, nullptr, d, s);
  }
  uint32_t Stop(uint32_t d, uint32_t s, const char* name) {
    Services services{log_, Platform::Default(), BusDriver::Default()};
    return bus::StopKESH(services, "PJT", name, nullptr, d, s);
  }
  // Reads the state directly, under the lock the start/stop handler uses. The address has to
  // belong to a station of StartSim, as the lookup result is used as it comes.
  bool Running(uint32_t d, uint32_t s) {
    StationState& st = sim_->FindByAddress(d, s)->state();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.running;
  }
  std::string Trace() {
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : log_lines_) all += l + "\n";
    return all;
  }

  std::string dir_;
  LogRecorder log_;
  std::unique_ptr<Simulator> sim_;
  BusService* service_ = nullptr;
  std::mutex mu_;
  std::string trace_;
  std::vector<std::string> log_lines_;
};

// The steps build on each other: FCS0101 begins running, so the first stop gives 0, the second 2,
// the start 0 and the repeated start 1.
TEST_F(SimBus, StartAndStopChangeTheRunState) {
  StartSim(1);
  EXPECT_EQ(Stop(1, 1, "FCS0101"), kStationResultDone);
  EXPECT_FALSE(Running(1, 1));
  EXPECT_EQ(Stop(1, 1, "FCS0101"), kStationResultNotRunning);
  EXPECT_EQ(Start(1, 1, "FCS0101"), kStationResultDone);
  EXPECT_TRUE(Running(1, 1));
  EXPECT_EQ(Start(1, 1, "FCS0101"), kStationResultAlreadyRunning);
  EXPECT_EQ(Start(2, 1, "FCS0201"), kStationResultDone);
  EXPECT_TRUE(Running(2, 1));
  // A request that names another station changes nothing.
  EXPECT_EQ(Stop(2, 1, "FCS0101"), kStationResultOtherStation);
  EXPECT_TRUE(Running(2, 1));
  // Nobody at 5/5; and 1/3 answers on the control bus too.
  EXPECT_EQ(Start(5, 5, "FCS0505"), VRLERR_KESHCTRL_NODEST);
  EXPECT_EQ(Stop(1, 3, "SIM0103"), kStationResultDone);
}

TEST_F(SimBus, AsyncRequestsAreCarriedOutAndNotAnswered) {
  StartSim(2);
  Services services{log_, Platform::Default(), BusDriver::Default()};
  EXPECT_EQ(bus::AsyncStopKESH(services, "PJT", "FCS0101", nullptr, 1, 1), 0u);
  // No answer tells when the stop was done, so the state is polled, 400 times 5 ms or about 2
  // seconds.
  for (int i = 0; i < 400 && Running(1, 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Running(1, 1));
  const std::string t = Trace();
  // Handle traces a message before it calls the handler, so the entry is there once the state has
  // changed.
  EXPECT_NE(t.find(" rx from node 0x"), std::string::npos) << t;
  EXPECT_EQ(t.find(" tx "), std::string::npos) << t;
}

TEST_F(SimBus, SimulatorStationsAreOnTheSimulatorBusToo) {
  StartSim(3);
  int32_t h = -1;
  ASSERT_EQ(PyxOpen(&h, "/dev/zq00", 0), 0);
  uint8_t sim_mode[4] = {0xF0, 0xFF, 0, 0};
  PyxIoctlParam p{sim_mode, 4};
  ASSERT_EQ(PyxIoctl(h, PYX_IOCTL_SIM_MODE, &p), 0);
  bus::Message m;
  bus::EncodeStartStop({1, bus::cmd::kStop, "PJT", "SIM0103", "", 1, 3, true}, &m);
  ASSERT_GT(PyxWrite(h, m.data(), bus::kMessageSize), 0);
  bus::ReceiveBuffer in;
  ASSERT_EQ(PyxRead(h, in.data(), bus::kReceiveBufferSize), PYX_RECV_SIZE);
  bus::Received r;
  bus::DecodeReceiveBuffer(in.data(), in.size(), &r);
  EXPECT_EQ(r.recvKind, PYX_RECV_MESSAGE);
  uint32_t result = 99;
  bus::DecodeStartStopResult(r.message, bus::kMessageSize, &result);
  EXPECT_EQ(result, kStationResultDone);
  EXPECT_FALSE(Running(1, 3));

  // FCS0101 is not on the simulator bus.
  bus::EncodeStartStop({2, bus::cmd::kStop, "PJT", "FCS0101", "", 1, 1, true}, &m);
  ASSERT_GT(PyxWrite(h, m.data(), bus::kMessageSize), 0);
  ASSERT_EQ(PyxRead(h, in.data(), bus::kReceiveBufferSize), PYX_RECV_SIZE);
  bus::DecodeReceiveBuffer(in.data(), in.size(), &r);
  // What comes back is the bus's own report, with no data words and a nonzero p_sts, since no
  // station is attached there at 1/1.
  EXPECT_EQ(r.recvKind, PYX_RECV_REPORT);
  EXPECT_EQ(r.header.apwl, 0);
  EXPECT_NE(r.header.p_sts, 0);
  EXPECT_TRUE(Running(1, 1));
  PyxClose(h);
}

TEST_F(SimBus, WhatItDoesNotUnderstandIsIgnored) {
  StartSim(4);
  int32_t h = -1;
  ASSERT_EQ(PyxOpen(&h, "/dev/mq00", 0), 0);
  bus::Message m{};
  bus::MessageHeader hd;
  hd.dest = bus::MakeDest(1, 1);
  hd.cmdCode = 0x0999;  // nobody's code
  bus::EncodeHeader(hd, m.data());
  ASSERT_GT(PyxWrite(h, m.data(), bus::kMessageSize), 0);
  hd.cmdCode = bus::cmd::kStop;  // a stop too short to hold its fields
  bus::EncodeHeader(hd, m.data());
  // 40 bytes hold the 32-byte header and 8 more, far short of the station name at 0x48 (72).
  ASSERT_GT(PyxWrite(h, m.data(), 40), 0);
  PyxClose(h);
  // The station still serves.
  EXPECT_EQ(Stop(1, 1, "FCS0101"), kStationResultDone);
  // The counters have no lock, so they are read on the loop thread. Only 0x0999 counts as ignored;
  // the short stop found its handler and counts as handled, as does the full one, giving 2.
  sim_->RunOnLoop([&] {
    EXPECT_EQ(service_->ignored(), 1u);
    EXPECT_EQ(service_->handled(), 2u);
  });
  EXPECT_NE(Lines().find("command code 0x0999"), std::string::npos) << Lines();
  EXPECT_NE(Lines().find("too short"), std::string::npos) << Lines();
}

TEST_F(SimBus, FaultsApplyOnTheBus) {
  StartSim(5, R"(faults = ["station-result=9"])");
  // Without the fault this stop would give 0 and end the run; the forced 9 is chosen before the
  // run state is looked at.
  EXPECT_EQ(Stop(1, 1, "FCS0101"), 9u);
  EXPECT_TRUE(Running(1, 1));
  sim_.reset();

  StartSim(6, R"(faults = ["no-answer"])");
  FakePlatform host;
  FakeClockBus bus(host);  // the wait times out at once
  EXPECT_EQ(Start(1, 1, "FCS0101", bus), VRLERR_KESHCTRL_TIMEOUT);
  EXPECT_EQ(Stop(2, 1, "FCS0201"), kStationResultNotRunning);  // the others answer
}

TEST_F(SimBus, TraceShowsBothDirections) {
  StartSim(7);
  // The station traces its answer before sending it, so both entries are recorded by the time the
  // client returns.
  EXPECT_EQ(Stop(1, 1, "FCS0101"), 0u);
  const std::string t = Trace();
  EXPECT_NE(t.find("bus /dev/mq00 PJT/FCS0101 rx from node 0x"), std::string::npos) << t;
  EXPECT_NE(t.find("bus /dev/mq00 PJT/FCS0101 tx to node 0x"), std::string::npos) << t;
  EXPECT_NE(t.find("cmdCode 0x0662 apwl 80"), std::string::npos) << t;
  EXPECT_NE(t.find("\n    00 00 01 00"), std::string::npos) << t;  // data bytes from 0x20
}

TEST_F(SimBus, AStationWhoseAddressIsTakenRunsWithoutTheBus) {
  int32_t squatter = -1;
  // Holds 2/1 before the simulator opens, so its attach finds the address taken; with refuse_taken
  // left false that ends in a warning, not a failed Open.
  ASSERT_EQ(PyxOpenStation(&squatter, "/dev/mq00", 2, 1, 0), 0);
  const std::string text = R"(
[[station]]
name = "FCS0201"
domain = 2
number = 1
ip = "127.30.8.1"
)";
  Plant plant;
  std::string error;
  ASSERT_TRUE(ParsePlant(text, &plant, &error)) << error;
  SimulatorOptions options;
  std::string warnings;
  options.log = [&](LogLevel level, const std::string& line) {
    if (level == LogLevel::kWarn) warnings += line + "\n";
  };
  Simulator sim(std::move(plant), options);
  BusService& bus = AddBusService(sim);
  EXPECT_TRUE(sim.Open(&error)) << error;
  EXPECT_EQ(bus.attached(), 0u);
  // The text sets no project, so PJT here is the default.
  EXPECT_NE(warnings.find("PJT/FCS0201 (domain 2 station 1) cannot attach to /dev/mq00"),
            std::string::npos)
      << warnings;
  sim.Stop();
  PyxClose(squatter);
}

}  // namespace
}  // namespace vrl::sim
