// The disk failing under the simulator's file store and under the log
// service. A full disk is made with RLIMIT_FSIZE (writes past the limit fail
// with EFBIG, SIGXFSZ ignored), which reaches every write of this process,
// the in-process simulator's included. Addresses 127.81.2.x.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "VRLKESHCtrl.h"
#include "testing/fake_platform.h"
#include "tests/integration/sim_fixture.h"

namespace vrl::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes beyond `bytes` fail for as long as the object lives.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old_sig_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_sig_, nullptr);
  }

 private:
  rlimit old_{};
  struct sigaction old_sig_ {};
};

TEST(DiskFaults, FullDiskUnderTheStoreKeepsTheEarlierFile) {
  TempDir data, src, logs;
  ::setenv("VRL_LOG_DIR", logs.path().c_str(), 1);
  const char* ip = "127.81.2.1";
  sim::SimulatorOptions options;
  options.data_dir = data.path();
  options.log_level = sim::LogLevel::kError;
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  const std::string stored = data.path() + "/PJT/FCS0101/uca/PROG.DLL";

  src.Write("v1/Release/PROG.dll", "version 1");
  ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "PROG", src.Path("v1").c_str(), ip, 1, 1), 0u);
  ASSERT_EQ(ReadAll(stored), "version 1");

  const std::string v2(64 * 1024, '2');
  src.Write("v2/Release/PROG.dll", v2);
  uint32_t rc;
  {
    FullDisk full(16 * 1024);
    rc = VRLKESHSendUCA("PJT", "FCS0101", "PROG", src.Path("v2").c_str(), ip, 1, 1);
  }
  EXPECT_NE(rc, 0u) << "a store that cannot write must not report success";
  EXPECT_EQ(ReadAll(stored), "version 1") << "the earlier file stays as it was";
  // Nothing half-written is left where transfers wait.
  std::vector<DirEntry> incoming;
  Platform::Default().ListDirectory(data.path() + "/PJT/FCS0101/incoming", "*.*", &incoming);
  EXPECT_TRUE(incoming.empty()) << incoming.size() << " files in incoming/";

  // With room again the same transfer goes through.
  EXPECT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "PROG", src.Path("v2").c_str(), ip, 1, 1), 0u);
  EXPECT_EQ(ReadAll(stored), v2);
}

TEST(DiskFaults, LogServiceThatCannotWriteDoesNotChangeResults) {
  const char* ip = "127.81.2.2";
  TempDir logs;
  sim::SimulatorOptions options;
  options.log_level = sim::LogLevel::kError;
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  // The log folder cannot be made (its parent is a file), then the disk is full.
  logs.Write("file", "x");
  ::setenv("VRL_LOG_DIR", logs.Path("file/log").c_str(), 1);
  uint16_t status = 0;
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &status), 0u);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", "", 1, 1, &status), VRLERR_COMMON_INVALIDPARAM);
  ::setenv("VRL_LOG_DIR", logs.Path("log").c_str(), 1);
  {
    FullDisk full(0);
    EXPECT_EQ(VRLKESHSetKESHMngStatus(ip, 5), 0u);
    EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &status), 0u);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0101", ip, 1, 1), 1u) << "running already";
  }
}

}  // namespace
}  // namespace vrl::testing
