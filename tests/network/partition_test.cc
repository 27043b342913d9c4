// Partitions and resets on a real link, in real time: a switch that drops
// everything in the middle of a transfer (the call ends after the answer
// time-out of 60 s; the one real-time test of it), an answer cut after its
// header (the 10 s time-out, likewise once), a short outage TCP rides out, a
// station that resets the connection, and a partition before the
// connection exists (no time-out of the library's own: keshctl --deadline
// ends the wait, and the system's verdict ends the call). After each, the
// store holds the version it held before and, once healed, the next call
// succeeds. Every point of every exchange is covered, in fake time, by
// partition_seam_test.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "tests/network/lab_test.h"

namespace vrl::nettest {
namespace {

constexpr uint64_t kBlock = 7900;

class PartitionTest : public LabTest {
 protected:
  // A 20 ms link; the station holds version 1 of NETUCA (64 KiB) and the
  // host has version 2 (1 MiB) ready.
  void SetUpStore() {
    ASSERT_NO_FATAL_FAILURE(Build(1, {10, 1, 0}));
    v1_ = WriteDll("v1", "NETUCA", 64 << 10, 11);
    v2_ = WriteDll("v2", "NETUCA", 1 << 20, 12);
    NetLab::InHost in(*lab_);
    ASSERT_EQ(VRLKESHSendUCA(kProject, kStation, "NETUCA", v1_.c_str(), ip_.c_str(), 1, 1), 0u);
    stored_ = sim_->StationDir(kStation) + "/uca/NETUCA.DLL";
    v1_sum_ = lab_->Sha256(NetLab::Side::kHost, v1_ + "/Release/NETUCA.DLL");
    v2_sum_ = lab_->Sha256(NetLab::Side::kHost, v2_ + "/Release/NETUCA.DLL");
    ASSERT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v1_sum_);
  }

  // Version 2 sent on a thread of the host; returns when `blocks` of it
  // have reached the station.
  std::future<VRLRESULT> SendV2(uint64_t blocks) {
    sockets_before_ = OpenSockets();
    std::future<VRLRESULT> call = std::async(std::launch::async, [this] {
      NetLab::InHost in(*lab_);
      if (!in.ok()) return VRLRESULT{0xDEADBEEF};
      return VRLKESHSendUCA(kProject, kStation, "NETUCA", v2_.c_str(), ip_.c_str(), 1, 1);
    });
    EXPECT_TRUE(WaitFor([&] { return sim_->IncomingBytes(kStation) >= blocks * kBlock; }, 20000))
        << "the transfer did not get going";
    return call;
  }

  // After healing: the station still in offline load (a failed transfer
  // leaves it there), then version 2 goes through.
  void ExpectHealedLinkWorks() {
    ASSERT_TRUE(lab_->Heal());
    EXPECT_EQ(MngStatus(), 7);
    NetLab::InHost in(*lab_);
    ASSERT_EQ(VRLKESHSendUCA(kProject, kStation, "NETUCA", v2_.c_str(), ip_.c_str(), 1, 1), 0u);
    EXPECT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v2_sum_);
    EXPECT_EQ(MngStatus(), 3);
  }

  std::string v1_, v2_, stored_, v1_sum_, v2_sum_;
  int sockets_before_ = -1;
};

TEST_F(PartitionTest, SilentLinkMidTransferEndsAfterTheAnswerTimeOutAndKeepsTheEarlierFile) {
  ASSERT_NO_FATAL_FAILURE(SetUpStore());
  std::future<VRLRESULT> call = SendV2(10);
  ASSERT_TRUE(lab_->Partition());
  Clock::time_point cut = Clock::now();
  // The answer time-out runs from the last send, a moment before the cut.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(75)), std::future_status::ready)
      << "the call did not end after its 60 s time-out";
  const double waited = SecondsSince(cut);
  EXPECT_EQ(call.get(), VRLERR_KESHCTRL_SOCKET);
  EXPECT_EQ(OpenSockets(), sockets_before_) << "the call left its socket open";
  EXPECT_GE(waited, 59.0);
  EXPECT_LE(waited, 65.0);
  std::printf("silent link: the call ended %.2f s after the cut\n", waited);
  EXPECT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v1_sum_) << "the store lost its version";
  ExpectHealedLinkWorks();
}

TEST_F(PartitionTest, OutageShorterThanTheTimeOutIsRiddenOut) {
  ASSERT_NO_FATAL_FAILURE(SetUpStore());
  std::future<VRLRESULT> call = SendV2(10);
  ASSERT_TRUE(lab_->Partition());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v1_sum_);
  ASSERT_TRUE(lab_->Heal());
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0u) << "TCP resends what the outage swallowed";
  EXPECT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v2_sum_);
  EXPECT_EQ(MngStatus(), 3);
}

TEST_F(PartitionTest, ResetMidTransferEndsTheCallAtOnceAndKeepsTheEarlierFile) {
  ASSERT_NO_FATAL_FAILURE(SetUpStore());
  std::future<VRLRESULT> call = SendV2(10);
  ASSERT_TRUE(lab_->ResetStation());
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a reset must not wait for a time-out";
  EXPECT_EQ(call.get(), VRLERR_KESHCTRL_SOCKET);
  EXPECT_EQ(OpenSockets(), sockets_before_) << "the call left its socket open";
  EXPECT_EQ(lab_->Sha256(NetLab::Side::kStation, stored_), v1_sum_);
  ExpectHealedLinkWorks();
}

// The other receive time-out, in real time: the answer's header crosses the
// link and the rest never comes (keshsim made to stall after the header, as
// the library sees a link cut between the two). 10 s, then the next call to
// a healthy station goes through.
TEST_F(LabTest, AnswerCutAfterItsHeaderEndsTheStatusReadAfterTenSeconds) {
  lab_ = std::make_unique<NetLab>(1);
  ASSERT_TRUE(lab_->ok()) << lab_->error();
  ASSERT_TRUE(lab_->Shape({10, 1, 0}));
  std::string error;
  {
    LabSim stalling(*lab_, LabPlant(1), {"--fault", "stall-after-header"});
    ASSERT_TRUE(stalling.Start(&error)) << error;
    NetLab::InHost in(*lab_);
    const int sockets = OpenSockets();
    uint16_t status = 0;
    Clock::time_point t = Clock::now();
    EXPECT_EQ(VRLGetKESHMngStatus(kProject, kStation, NetLab::StationIp(0).c_str(), 1, 1, &status),
              VRLERR_KESHCTRL_SOCKET);
    const double waited = SecondsSince(t);
    EXPECT_GE(waited, 10.0);
    EXPECT_LE(waited, 13.0);
    EXPECT_EQ(OpenSockets(), sockets) << "the call left its socket open";
    std::printf("answer cut after its header: the status read ended after %.2f s\n", waited);
  }
  sim_ = std::make_unique<LabSim>(*lab_, LabPlant(1));
  ASSERT_TRUE(sim_->Start(&error)) << error;
  EXPECT_EQ(MngStatus(), 4);
}

// The connection itself has no time-out of the library's own. On this flat
// LAN the host's neighbour lookup fails after about 3 s and the system ends
// the connect with "no route to host"; behind a router it would retry its
// SYN for about two minutes. keshctl --deadline ends the wait sooner.
TEST_F(PartitionTest, PartitionBeforeConnectIsEndedByTheDeadlineOrTheSystem) {
  ASSERT_NO_FATAL_FAILURE(Build(1, {1, 0, 0}));
  ASSERT_TRUE(lab_->Partition());

  Clock::time_point t = Clock::now();
  std::string out, err;
  EXPECT_EQ(lab_->Run(NetLab::Side::kHost,
                      {KeshctlPath(), "--deadline", "1", "status", "get", "--project", kProject,
                       "--station", kStation, "--ip", ip_, "--domain", "1", "--number", "1"},
                      &out, &err),
            3)
      << out << err;
  const double deadline_s = SecondsSince(t);
  EXPECT_GE(deadline_s, 1.0);
  EXPECT_LT(deadline_s, 4.0);
  EXPECT_NE(err.find("deadline"), std::string::npos) << err;

  ASSERT_EQ(lab_->Run(NetLab::Side::kHost, {"ip", "neigh", "flush", "all"}), 0);
  {
    NetLab::InHost in(*lab_);
    uint16_t status = 0;
    t = Clock::now();
    EXPECT_EQ(VRLGetKESHMngStatus(kProject, kStation, ip_.c_str(), 1, 1, &status),
              VRLERR_KESHCTRL_CONNECT);
  }
  const double connect_s = SecondsSince(t);
  EXPECT_GE(connect_s, 1.0);
  EXPECT_LT(connect_s, 30.0);
  std::printf(
      "partition before connect: keshctl --deadline 1 ended after %.2f s, the "
      "library's connect failed after %.2f s\n",
      deadline_s, connect_s);

  ASSERT_TRUE(lab_->Heal());
  EXPECT_EQ(MngStatus(), 4);
}

}  // namespace
}  // namespace vrl::nettest
