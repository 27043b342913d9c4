// The management channel over a slow and over a lossy link: status reads,
// start/stop over TCP, an offline load of a UCA DLL and of the database
// files, and the TCP part of an online load (its bus part stays on this
// computer's substitute bus), each checked for its result and for files
// stored byte for byte (a checksum taken on each side of the link).
//
// Sizes keep the suite short: a stop-and-wait transfer moves 7,900 bytes per
// round trip, so the 10 MiB DLL crosses the 2 ms link only; the 20 and 100 ms
// rows send 1 MiB and 256 KiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/network/lab_test.h"

namespace vrl::nettest {
namespace {

constexpr double kBlock = 7900;

struct LinkRow {
  const char* name;
  LinkShape shape;
  uint64_t dll_bytes;     // offline load of one UCA DLL
  uint64_t db_l_bytes;    // SFDATA.L
  uint64_t db_a_bytes;    // SFDATA.A
  uint64_t online_bytes;  // the DLL of the online load
  int status_reads;
};

void PrintTo(const LinkRow& row, std::ostream* os) { *os << row.name; }

class LinkTest : public LabTest, public ::testing::WithParamInterface<LinkRow> {
 protected:
  // Every exchange the link carries for the row, each one's result and what
  // the station holds afterwards. Returns nothing; fails the test.
  void RunRow(const LinkRow& row) {
    ASSERT_NO_FATAL_FAILURE(Build(1, row.shape));
    const double min_rtt_s = row.shape.MinRttMs() / 1000;
    const char* ip = ip_.c_str();
    NetLab::InHost in(*lab_);
    ASSERT_TRUE(in.ok());

    // Status reads: a connection (one round trip) and one exchange (another).
    Clock::time_point t = Clock::now();
    for (int i = 0; i < row.status_reads; ++i) {
      uint16_t status = 0;
      ASSERT_EQ(VRLGetKESHMngStatus(kProject, kStation, ip, 1, 1, &status), 0u) << "read " << i;
      EXPECT_EQ(status, 4);
    }
    const double status_s = SecondsSince(t) / row.status_reads;
    EXPECT_GE(status_s, 2 * min_rtt_s * 0.95) << "the link is not as slow as it was shaped";

    // keshctl as an engineer runs it, across the same link.
    std::string out, err;
    EXPECT_EQ(lab_->Run(NetLab::Side::kHost,
                        {KeshctlPath(), "status", "get", "--project", kProject, "--station",
                         kStation, "--ip", ip, "--domain", "1", "--number", "1"},
                        &out, &err),
              0)
        << err;
    EXPECT_NE(out.find("management status 4"), std::string::npos) << out;

    // Start and stop through the management service.
    t = Clock::now();
    EXPECT_EQ(VRLStopKESHbySocket(kProject, kStation, ip, 1, 1), 0u);
    EXPECT_EQ(VRLStartKESHbySocket(kProject, kStation, ip, 1, 1), 0u);
    const double startstop_s = SecondsSince(t) / 2;

    // Offline load of one DLL: status 7, start, blocks, finish, status 3.
    const std::string folder = WriteDll("off", "NETUCA", row.dll_bytes, 1);
    t = Clock::now();
    ASSERT_EQ(VRLKESHSendUCA(kProject, kStation, "NETUCA", folder.c_str(), ip, 1, 1), 0u);
    const double dll_s = SecondsSince(t);
    const double blocks = static_cast<double>(row.dll_bytes / 7900 + 1);
    EXPECT_GE(dll_s, blocks * min_rtt_s) << "each block waits for its answer";
    ExpectSameFile(folder + "/Release/NETUCA.DLL", sim_->StationDir(kStation) + "/uca/NETUCA.DLL");
    EXPECT_EQ(MngStatus(), 3) << "offline load ends in sleep";

    // The database files.
    const std::string db = lab_->Path("src/db");
    ASSERT_TRUE(WriteRandomFile(db + "/SFDATA.L", row.db_l_bytes, 2));
    ASSERT_TRUE(WriteRandomFile(db + "/SFDATA.A", row.db_a_bytes, 3));
    t = Clock::now();
    ASSERT_EQ(VRLKESHSendDB(kProject, kStation, db.c_str(), ip, 1, 1), 0u);
    const double db_s = SecondsSince(t);
    for (const char* f : {"SFDATA.L", "SFDATA.A"}) {
      ExpectSameFile(db + "/" + f, sim_->StationDir(kStation) + "/database/" + f);
    }

    // Online load: status 8 and the transfer over the link, the loading
    // conversation on the bus, status 4.
    const std::string online = WriteDll("on", "ONLUCA", row.online_bytes, 4);
    t = Clock::now();
    ASSERT_EQ(VRLKESHOnlineLoadUCA(kProject, kStation, "ONLUCA", online.c_str(), ip, 1, 1), 0u);
    const double online_s = SecondsSince(t);
    ExpectSameFile(online + "/Release/ONLUCA.DLL", sim_->StationDir(kStation) + "/uca/ONLUCA.DLL");
    EXPECT_EQ(MngStatus(), 4) << "a finished online load ends in monitoring";
    std::string stores = sim_->ListStores(kStation);
    EXPECT_NE(stores.find("loaded    ONLUCA"), std::string::npos) << stores;

    const double bound = kBlock / (row.shape.delay_ms * 2 / 1000) / 1e6;
    std::printf(
        "%-10s status %.1f ms  start/stop %.1f ms  DLL %.1f MiB in %.2f s (%.3f MB/s, "
        "stop-and-wait bound %.3f MB/s)  database %.2f s  online load %.2f s\n",
        row.name, status_s * 1e3, startstop_s * 1e3, static_cast<double>(row.dll_bytes) / (1 << 20),
        dll_s, static_cast<double>(row.dll_bytes) / dll_s / 1e6, bound, db_s, online_s);
  }
};

TEST_P(LinkTest, EveryExchangeSucceedsAndStoresByteForByte) { RunRow(GetParam()); }

// Round trips of a plant LAN, a routed plant network and a remote site, each
// with jitter (frames stay in order, as on one path).
INSTANTIATE_TEST_SUITE_P(
    Delay, LinkTest,
    ::testing::Values(LinkRow{"rtt2ms", {1, 0.2, 0}, 10u << 20, 1000000, 20000, 256u << 10, 20},
                      LinkRow{"rtt20ms", {10, 2, 0}, 1u << 20, 200000, 20000, 64u << 10, 5},
                      LinkRow{"rtt100ms", {50, 10, 0}, 256u << 10, 40000, 8000, 16u << 10, 2}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// A lossy LAN: TCP repairs every loss; no call may fail or time out, since
// the link is never silent for a whole receive period.
class LossTest : public LinkTest {};

TEST_P(LossTest, TcpRepairsEveryLossAndNothingTimesOut) {
  RunRow(GetParam());
  if (HasFatalFailure()) return;
  const long retransmitted = lab_->HostSnmp("Tcp", "RetransSegs");
  std::printf("%-10s segments the host sent again: %ld\n", GetParam().name, retransmitted);
  EXPECT_GT(retransmitted, 0) << "the link lost nothing: the row shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Loss, LossTest,
    ::testing::Values(LinkRow{"loss1pct", {1, 0.2, 1}, 1u << 20, 200000, 20000, 64u << 10, 20},
                      LinkRow{"loss5pct", {1, 0.2, 5}, 1u << 20, 200000, 20000, 64u << 10, 20}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrl::nettest
