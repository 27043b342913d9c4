// The station computer loses power (keshsim SIGKILLed) in the middle of a
// transfer and in the middle of an online load, then starts again on the
// same stores: the call fails at once (the station's kernel resets the
// connection), a call while it is down is refused at once, and after the
// restart the station holds every file it had completed, none of the
// interrupted transfer, and the management status its plant gives it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/network/lab_test.h"

namespace vrl::nettest {
namespace {

constexpr uint64_t kBlock = 7900;
using Strings = std::vector<std::string>;

class PeerDeathTest : public LabTest {
 protected:
  // Runs `call` on a host thread, kills keshsim once `blocks` blocks of its
  // transfer have arrived, and returns the call's result (which must come
  // at once).
  VRLRESULT KillDuring(const std::function<VRLRESULT()>& call, uint64_t blocks) {
    const int sockets = OpenSockets();
    std::future<VRLRESULT> result = std::async(std::launch::async, [this, call] {
      NetLab::InHost in(*lab_);
      return in.ok() ? call() : VRLRESULT{0xDEADBEEF};
    });
    EXPECT_TRUE(WaitFor([&] { return sim_->IncomingBytes(kStation) >= blocks * kBlock; }, 20000))
        << "the transfer did not get going";
    sim_->Kill();
    Clock::time_point killed = Clock::now();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a dead station must not wait for a time-out";
    VRLRESULT r = result.get();
    EXPECT_EQ(OpenSockets(), sockets) << "the call left a socket open";
    std::printf("keshsim killed: the call returned 0x%08X after %.3f s\n", r, SecondsSince(killed));
    return r;
  }

  // What a call finds while the station is down, then the restart on the
  // same stores.
  void RestartAfterADownCall() {
    {
      NetLab::InHost in(*lab_);
      uint16_t status = 0;
      Clock::time_point t = Clock::now();
      EXPECT_EQ(VRLGetKESHMngStatus(kProject, kStation, ip_.c_str(), 1, 1, &status),
                VRLERR_KESHCTRL_CONNECT);
      EXPECT_LT(SecondsSince(t), 2.0) << "a refused connection is reported at once";
    }
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    const std::string dir = sim_->StationDir(kStation);
    EXPECT_EQ(LabSim::Files(dir + "/incoming"), Strings{})
        << "a torn transfer survived the restart";
    EXPECT_EQ(MngStatus(), 4) << "a restarted station is in the status its plant gives it";
  }

  std::string Sum(const std::string& path) { return lab_->Sha256(NetLab::Side::kHost, path); }
  std::string StoredSum(const std::string& store, const std::string& name) {
    return lab_->Sha256(NetLab::Side::kStation,
                        sim_->StationDir(kStation) + "/" + store + "/" + name);
  }
};

TEST_F(PeerDeathTest, KilledDuringATransferKeepsTheCompletedFilesOnly) {
  ASSERT_NO_FATAL_FAILURE(Build(1, {1, 0.2, 0}));
  const std::string v1 = WriteDll("v1", "NETUCA", 64 << 10, 21);
  const std::string v2 = WriteDll("v2", "NETUCA", 4 << 20, 22);
  const std::string db = lab_->Path("src/db");
  ASSERT_TRUE(WriteRandomFile(db + "/SFDATA.L", 100000, 23));
  ASSERT_TRUE(WriteRandomFile(db + "/SFDATA.A", 20000, 24));
  {
    NetLab::InHost in(*lab_);
    ASSERT_EQ(VRLKESHSendUCA(kProject, kStation, "NETUCA", v1.c_str(), ip_.c_str(), 1, 1), 0u);
    ASSERT_EQ(VRLKESHSendDB(kProject, kStation, db.c_str(), ip_.c_str(), 1, 1), 0u);
  }

  EXPECT_EQ(KillDuring(
                [&] {
                  return VRLKESHSendUCA(kProject, kStation, "NETUCA", v2.c_str(), ip_.c_str(), 1,
                                        1);
                },
                50),
            VRLERR_KESHCTRL_SOCKET);
  ASSERT_NO_FATAL_FAILURE(RestartAfterADownCall());

  const std::string dir = sim_->StationDir(kStation);
  EXPECT_EQ(LabSim::Files(dir + "/uca"), Strings{"NETUCA.DLL"});
  EXPECT_EQ(StoredSum("uca", "NETUCA.DLL"), Sum(v1 + "/Release/NETUCA.DLL"));
  EXPECT_EQ(LabSim::Files(dir + "/database"), (Strings{"SFDATA.A", "SFDATA.L"}));
  EXPECT_EQ(StoredSum("database", "SFDATA.L"), Sum(db + "/SFDATA.L"));
  EXPECT_EQ(StoredSum("database", "SFDATA.A"), Sum(db + "/SFDATA.A"));

  NetLab::InHost in(*lab_);
  ASSERT_EQ(VRLKESHSendUCA(kProject, kStation, "NETUCA", v2.c_str(), ip_.c_str(), 1, 1), 0u);
  EXPECT_EQ(StoredSum("uca", "NETUCA.DLL"), Sum(v2 + "/Release/NETUCA.DLL"));
}

TEST_F(PeerDeathTest, KilledDuringAnOnlineLoadKeepsTheLoadedVersion) {
  ASSERT_NO_FATAL_FAILURE(Build(1, {1, 0.2, 0}));
  const std::string v1 = WriteDll("v1", "ONLUCA", 64 << 10, 31);
  const std::string v2 = WriteDll("v2", "ONLUCA", 4 << 20, 32);
  {
    NetLab::InHost in(*lab_);
    ASSERT_EQ(VRLKESHOnlineLoadUCA(kProject, kStation, "ONLUCA", v1.c_str(), ip_.c_str(), 1, 1),
              0u);
  }
  ASSERT_EQ(MngStatus(), 4);

  EXPECT_EQ(KillDuring(
                [&] {
                  return VRLKESHOnlineLoadUCA(kProject, kStation, "ONLUCA", v2.c_str(), ip_.c_str(),
                                              1, 1);
                },
                50),
            VRLERR_KESHCTRL_SOCKET);
  ASSERT_NO_FATAL_FAILURE(RestartAfterADownCall());

  EXPECT_EQ(LabSim::Files(sim_->StationDir(kStation) + "/uca"), Strings{"ONLUCA.DLL"});
  EXPECT_EQ(StoredSum("uca", "ONLUCA.DLL"), Sum(v1 + "/Release/ONLUCA.DLL"));
  std::string stores = sim_->ListStores(kStation);
  EXPECT_NE(stores.find("loaded    ONLUCA"), std::string::npos) << stores;

  NetLab::InHost in(*lab_);
  ASSERT_EQ(VRLKESHOnlineLoadUCA(kProject, kStation, "ONLUCA", v2.c_str(), ip_.c_str(), 1, 1), 0u);
  EXPECT_EQ(StoredSum("uca", "ONLUCA.DLL"), Sum(v2 + "/Release/ONLUCA.DLL"));
  EXPECT_EQ(MngStatus(), 4);
}

}  // namespace
}  // namespace vrl::nettest
