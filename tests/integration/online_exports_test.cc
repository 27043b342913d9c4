// The four online load and unload exports end to end: the simulator runs
// in-process with its management service, file stores, bus station and UCA
// loader, on the substitute bus in a bus folder of the test's own; the
// exports run on the real platform and the real bus driver. Each test has
// its own address in 127.60.0.0/16.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "onlineload/online_load_uca.h"
#include "sim/station/bus_station.h"
#include "sim/station/file_service.h"
#include "sim/station/simulator.h"
#include "sim/station/uca_loader.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "tests/integration/sim_fixture.h"

namespace vrl::testing {
namespace {

std::optional<std::string> ReadIf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folders of one test: the bus, the stations' data, the simulator's top
// folders, and the tool's build output; all under one TempDir.
struct Folders {
  TempDir root;
  Folders() {
    ::setenv("PYX_BUS_DIR", root.Path("bus").c_str(), 1);
    ::setenv("VRL_SIM_ROOT", root.Path("simroot").c_str(), 1);
    ::setenv("VRL_LOG_DIR", root.Path("log").c_str(), 1);
    root.Write("build/Release/UCA1.dll", "uca1 v2");
    root.Write("build/Release/UCA1.pdb", "uca1 symbols v2");
    root.Write("build/Release/COMMON1.dll", "common");
  }
  std::string Build() const { return root.Path("build"); }
  std::string Data() const { return root.Path("data"); }
  std::string SimUca(const std::string& file) const {
    return root.Path("simroot/PJT/FCS0101/WexSim/Uca/" + file);
  }
};

// The simulator with every service the online load needs.
class Sim {
 public:
  Sim(sim::StationConfig station, const std::string& data_dir) {
    sim::SimulatorOptions options;
    options.data_dir = data_dir;
    options.log = [](sim::LogLevel, const std::string&) {};
    options.trace = [](const sim::TraceRecord&) {};
    sim_ = std::make_unique<sim::Simulator>(PlantOf({std::move(station)}), options);
    sim::BusService& bus = sim::AddBusService(*sim_, {false, [](const sim::TraceRecord&) {}});
    sim::AddUcaLoader(*sim_, bus, data_dir);
    std::string error;
    if (!sim_->Start(&error)) throw std::runtime_error(error);
  }
  ~Sim() { sim_->Stop(); }
  sim::SimStation& station() { return *sim_->stations().at(0); }
  sim::UcaLoader& loader() { return *station().FindExt<sim::UcaLoader>(); }
  uint16_t Status() {
    std::lock_guard<std::mutex> lock(station().state().mu);
    return station().state().mng_status;
  }
  // The management status changes the station saw, in order.
  std::vector<uint32_t> StatusRequests() {
    std::vector<uint32_t> out;
    for (const sim::RequestRecord& r : station().FindExt<sim::StationFiles>()->stores->Requests()) {
      if (r.command == 0x101) out.push_back(r.kind);
    }
    return out;
  }

 private:
  std::unique_ptr<sim::Simulator> sim_;
};

sim::StationConfig Station(const std::string& ip, bool simulator = false) {
  sim::StationConfig c = TestStation(ip);
  c.simulator = simulator;
  c.common_files = {"COMMON1"};
  return c;
}

class OnlineExports : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultServicesForTesting(&log_, nullptr, nullptr); }
  void TearDown() override { SetDefaultServicesForTesting(nullptr, nullptr, nullptr); }
  std::vector<std::pair<uint32_t, std::string>> Errors() const {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const LogCall& c : log_.calls())
      if (c.kind == LogCall::kSetError) out.push_back({c.code, c.text});
    return out;
  }

  Folders dirs_;
  LogRecorder log_;
};

TEST_F(OnlineExports, RealLoadAndUnload) {
  const char* ip = "127.60.1.1";
  Sim sim(Station(ip), dirs_.Data());
  ASSERT_EQ(VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), ip, 1, 1), 0u);
  // Sent as "UCA1.DLL" from "UCA1.dll", loaded, status back to monitoring.
  EXPECT_EQ(ReadIf(dirs_.Data() + "/PJT/FCS0101/uca/UCA1.DLL"), "uca1 v2");
  EXPECT_EQ(sim.loader().Loaded(), std::vector<std::string>{"UCA1"});
  EXPECT_EQ(sim.StatusRequests(), (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(sim.Status(), 4);
  EXPECT_TRUE(Errors().empty());
  // The store listing shows what is loaded.
  std::vector<std::string> listing =
      sim::StoreListing(dirs_.Data(), PlantOf({Station(ip)}), "FCS0101");
  EXPECT_EQ(listing.back(), "  loaded    UCA1");

  ASSERT_EQ(VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", ip, 1, 1), 0u);
  EXPECT_TRUE(sim.loader().Loaded().empty());
  EXPECT_EQ(sim.StatusRequests(), (std::vector<uint32_t>{8, 4, 8, 4}));
  EXPECT_EQ(sim::StoreListing(dirs_.Data(), PlantOf({Station(ip)}), "FCS0101").back(),
            "  loaded    (none)");

  // Unloading what is not loaded: the station refuses the entry; the status
  // stays at online load.
  EXPECT_EQ(VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", ip, 1, 1), VRLERR_KESHCTRL_BUSIO);
  EXPECT_EQ(sim.Status(), 8);
}

TEST_F(OnlineExports, RealLoadRefusals) {
  const char* ip = "127.60.1.2";
  Sim sim(Station(ip), dirs_.Data());
  {
    SCOPED_TRACE("a common file");
    EXPECT_EQ(VRLKESHOnlineLoadUCA("PJT", "FCS0101", "COMMON1", dirs_.Build().c_str(), ip, 1, 1),
              VRLERR_KESHCTRL_ISCOMMONFILE);
    EXPECT_TRUE(sim.loader().Loaded().empty());
    EXPECT_EQ(sim.Status(), 8);  // left at online load
    EXPECT_EQ(Errors().back(),
              std::make_pair(static_cast<uint32_t>(VRLERR_KESHCTRL_ISCOMMONFILE),
                             std::string("[VRLKESHOnlineLoadUCA()] ldExecutor.LoadUCA(1, 1) = "
                                         "0x2050700c.")));
  }
  {
    SCOPED_TRACE("no station at that bus address: 0xFF after the transfer");
    EXPECT_EQ(VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), ip, 1, 9),
              0xFFu);
    EXPECT_EQ(ReadIf(dirs_.Data() + "/PJT/FCS0101/uca/UCA1.DLL"), "uca1 v2");
    EXPECT_TRUE(sim.loader().Loaded().empty());
  }
  {
    SCOPED_TRACE("a name longer than 16 characters changes nothing");
    size_t before = sim.StatusRequests().size();
    EXPECT_EQ(VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1234567890ABCD", dirs_.Build().c_str(), ip,
                                   1, 1),
              VRLERR_KESHCTRL_NAMETOOLONG);
    EXPECT_EQ(sim.StatusRequests().size(), before);
  }
  {
    SCOPED_TRACE("no management service");
    EXPECT_EQ(
        VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), "127.60.1.3", 1, 1),
        VRLERR_KESHCTRL_CONNECT);
  }
}

TEST_F(OnlineExports, SimulatorLoadAndUnload) {
  const char* ip = "127.60.2.1";
  Sim sim(Station(ip, true), dirs_.Data());
  ASSERT_EQ(VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), ip, 1, 1), 0u);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), "uca1 v2");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.pdb")), "uca1 symbols v2");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dllBAK")), std::nullopt);
  EXPECT_EQ(sim.loader().Loaded(), std::vector<std::string>{"UCA1"});
  EXPECT_TRUE(sim.StatusRequests().empty());  // no management traffic

  // A newer build: the previous copies become the backups.
  dirs_.root.Write("build/Release/UCA1.dll", "uca1 v3");
  dirs_.root.Write("build/Release/UCA1.pdb", "uca1 symbols v3");
  ASSERT_EQ(VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), ip, 1, 1), 0u);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), "uca1 v3");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dllBAK")), "uca1 v2");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.pdbBAK")), "uca1 symbols v2");

  ASSERT_EQ(VRLKESHSimOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", ip, 1, 1), 0u);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), std::nullopt);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.pdb")), std::nullopt);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dllBAK")), "uca1 v2");  // backups stay
  EXPECT_TRUE(sim.loader().Loaded().empty());
}

TEST_F(OnlineExports, SimulatorLoadWhoseBusLoadFailsRestoresThePreviousFiles) {
  const char* ip = "127.60.2.2";
  Sim sim(Station(ip, true), dirs_.Data());
  // An earlier generation in place; the simulator refuses this name as a
  // common file, so the load fails after the copies.
  dirs_.root.Write("simroot/PJT/FCS0101/WexSim/Uca/COMMON1.dll", "common v1");
  dirs_.root.Write("simroot/PJT/FCS0101/WexSim/Uca/COMMON1.pdb", "common symbols v1");
  dirs_.root.Write("build/Release/COMMON1.pdb", "common symbols v2");
  EXPECT_EQ(VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "COMMON1", dirs_.Build().c_str(), ip, 1, 1),
            VRLERR_KESHCTRL_ISCOMMONFILE);
  EXPECT_EQ(ReadIf(dirs_.SimUca("COMMON1.dll")), "common v1");
  EXPECT_EQ(ReadIf(dirs_.SimUca("COMMON1.pdb")), "common symbols v1");
  EXPECT_EQ(ReadIf(dirs_.SimUca("COMMON1.dllBAK")), std::nullopt);
  EXPECT_EQ(ReadIf(dirs_.SimUca("COMMON1.pdbBAK")), std::nullopt);
  EXPECT_TRUE(sim.loader().Loaded().empty());
}

TEST_F(OnlineExports, SimulatorLoadWithNoSimulatorRunning) {
  // No simulator: the bus reports the request as not delivered, and the
  // copies are the whole load.
  dirs_.root.MakeDir("simroot/PJT/FCS0101/WexSim/Uca");
  dirs_.root.Write("simroot/PJT/FCS0101/WexSim/Uca/UCA1.dll", "uca1 v1");
  ASSERT_EQ(
      VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), "127.60.2.3", 1, 1),
      0u);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), "uca1 v2");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dllBAK")), "uca1 v1");
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.pdb")), "uca1 symbols v2");
  ASSERT_EQ(VRLKESHSimOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", "127.60.2.3", 1, 1), 0u);
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), std::nullopt);
}

TEST_F(OnlineExports, RealStationIsNotASimulator) {
  // A station not marked as a simulator is not on the simulator's bus: the
  // simulator load there is an offline copy.
  const char* ip = "127.60.2.4";
  Sim sim(Station(ip, false), dirs_.Data());
  dirs_.root.MakeDir("simroot/PJT/FCS0101/WexSim/Uca");
  ASSERT_EQ(VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "UCA1", dirs_.Build().c_str(), ip, 1, 1), 0u);
  EXPECT_TRUE(sim.loader().Loaded().empty());
  EXPECT_EQ(ReadIf(dirs_.SimUca("UCA1.dll")), "uca1 v2");
}

TEST_F(OnlineExports, StationLoadsOnlyWhatIsWhereItLoadsFrom) {
  // The conversation alone, without the file steps of the exports: the
  // station looks for the DLL in its UCA store (control bus) or in the
  // simulator's UCA folder (simulator bus), whatever the letter case.
  const char* ip = "127.60.2.5";
  Sim sim(Station(ip, true), dirs_.Data());
  dirs_.root.Write("data/PJT/FCS0101/uca/instore.dll", "x");
  dirs_.root.Write("simroot/PJT/FCS0101/WexSim/Uca/INSIM.DLL", "x");
  auto load = [&](const char* device, const char* name) {
    online::CVRLKESHOnlineLoadUCA lumo(BusDriver::Default(), log_);
    lumo.SetDeviceName(device);
    lumo.AddLoadEntry(name);
    EXPECT_TRUE(lumo.OpenAndIOCtrl());
    uint32_t rc = lumo.LoadUCA(1, 1);
    lumo.Close();
    return rc;
  };
  EXPECT_EQ(load("/dev/mq00", "INSIM"), VRLERR_KESHCTRL_BUSIO);
  EXPECT_EQ(log_.events().front(),
            "[CVRLKESHOnlineLoadUCA::SendAreaUCALoadingReq()] hdr.tReturn = 4");
  EXPECT_EQ(load("/dev/zq00", "INSTORE"), VRLERR_KESHCTRL_BUSIO);
  EXPECT_TRUE(sim.loader().Loaded().empty());
  EXPECT_EQ(load("/dev/mq00", "INSTORE"), 0u);
  EXPECT_EQ(load("/dev/zq00", "INSIM"), 0u);
  EXPECT_EQ(sim.loader().Loaded(), (std::vector<std::string>{"INSIM", "INSTORE"}));
}

}  // namespace
}  // namespace vrl::testing
