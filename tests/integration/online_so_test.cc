// The real libVRLKESHCtrl.so against a keshsim process: the four online load
// and unload exports, on their success paths and on the failure paths a
// station, the bus or the local files can take, leave the process with the
// descriptors (sockets, files, bus handles) it had before the call; and
// `keshsim --list-stores` shows what the station has loaded.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

constexpr const char* kIp = "127.60.3.1";      // the real station
constexpr const char* kSimIp = "127.60.3.2";   // a station on the simulator bus too
constexpr const char* kNobody = "127.60.3.3";  // nothing listens

// The numbers 1 and 2 are the station numbers the calls below pass as their last argument; 9
// matches neither, which gives the "nobody at that address" rows. The same text goes to the
// running keshsim and to the plant file the listing command reads, so both describe the same
// stations.
std::string PlantText() {
  return std::string("[[station]]\nname = \"FCS0101\"\nnumber = 1\nip = \"") + kIp +
         "\"\ncommon_files = [\"COMMON1\"]\n"
         "[[station]]\nname = \"SIM0102\"\nnumber = 2\nip = \"" +
         kSimIp + "\"\nsimulator = true\ncommon_files = [\"COMMON1\"]\n";
}

// Makes the parent folder first. The path must contain a '/' and no single quote, since it is cut
// at the last slash and quoted for the shell. The ASSERT ends this helper alone; the calling test
// goes on with the failure recorded.
void Write(const std::string& path, const std::string& text) {
  std::string mk = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  ASSERT_EQ(std::system(mk.c_str()), 0);
  std::ofstream(path, std::ios::binary) << text;
}

// Collects the command's standard output. If the pipe cannot be opened the result is empty, and
// the caller's searches for expected text then fail.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(OnlineSharedLibrary, NoDescriptorLeftOpenOnAnyPathAndTheListingShowsTheLoad) {
  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char root_tmpl[] = "/tmp/vrl-online-so-XXXXXX";
  ASSERT_NE(::mkdtemp(root_tmpl), nullptr);
  const std::string root = root_tmpl;
  // The environment must be set before Start(): keshsim inherits it, and a PYX_BUS_DIR already set
  // stops SimProcess from giving the child a bus folder of its own. Library and simulator so meet
  // in the same folder.
  const std::string log_dir = root + "/log";
  ::setenv("VRL_LOG_DIR", log_dir.c_str(), 1);
  ::setenv("PYX_BUS_DIR", (root + "/bus").c_str(), 1);
  ::setenv("VRL_SIM_ROOT", (root + "/simroot").c_str(), 1);
  const std::string build = root + "/build";
  Write(build + "/Release/UCA1.dll", "uca1");
  Write(build + "/Release/UCA1.pdb", "uca1 symbols");
  Write(build + "/Release/COMMON1.dll", "common");
  const std::string data = root + "/data";
  Write(root + "/plant.toml", PlantText());

  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(PlantText(), {"--data-dir", data}, &error)) << error;
  const char* b = build.c_str();

  // The call is stored as a function, not run while the table is built, so that the descriptors
  // can be counted right before and after it.
  struct Call {
    const char* name;
    std::function<VRLRESULT()> call;
    VRLRESULT want;
  };
  // The rows share one simulator and depend on their order. The first leaves UCA1 loaded in
  // FCS0101; the simulator unload needs the load above it, and the same unload repeated finds
  // nothing and expects VRLERR_KESHCTRL_BUSIO.
  const Call calls[] = {
      {"real load", [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", b, kIp, 1, 1); },
       0},
      {"real load of a common file",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "COMMON1", b, kIp, 1, 1); },
       VRLERR_KESHCTRL_ISCOMMONFILE},
      {"real load, no station at the bus address",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", b, kIp, 1, 9); }, 0xFF},
      {"real load, DLL missing",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "NODLL", b, kIp, 1, 1); },
       VRLERR_KESHCTRL_FILE},
      {"real load, no management service",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", b, kNobody, 1, 1); },
       VRLERR_KESHCTRL_CONNECT},
      {"real load, name too long",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1234567890ABCD", b, kIp, 1, 1); },
       VRLERR_KESHCTRL_NAMETOOLONG},
      {"real load, invalid domain",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", b, kIp, 0, 1); },
       VRLERR_COMMON_INVALIDNUMBER},
      {"real unload of what is not loaded",
       [&] { return VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "NOTLOADED", kIp, 1, 1); },
       VRLERR_KESHCTRL_BUSIO},
      {"simulator load",
       [&] { return VRLKESHSimOnlineLoadUCA("PJT", "SIM0102", "UCA1", b, kSimIp, 1, 2); }, 0},
      {"simulator load of a common file (files restored)",
       [&] { return VRLKESHSimOnlineLoadUCA("PJT", "SIM0102", "COMMON1", b, kSimIp, 1, 2); },
       VRLERR_KESHCTRL_ISCOMMONFILE},
      {"simulator load, no simulator at the address",
       [&] { return VRLKESHSimOnlineLoadUCA("PJT", "SIM0102", "UCA1", b, kSimIp, 1, 9); }, 0},
      {"simulator load, DLL missing",
       [&] { return VRLKESHSimOnlineLoadUCA("PJT", "SIM0102", "NODLL", b, kSimIp, 1, 2); },
       VRLERR_KESHCTRL_FILE},
      {"simulator unload",
       [&] { return VRLKESHSimOnlineUnLoadUCA("PJT", "SIM0102", "UCA1", kSimIp, 1, 2); }, 0},
      {"simulator unload of what is not loaded",
       [&] { return VRLKESHSimOnlineUnLoadUCA("PJT", "SIM0102", "UCA1", kSimIp, 1, 2); },
       VRLERR_KESHCTRL_BUSIO},
  };
  // EXPECT lets the later rows run after a mismatch, and the trace names the row that failed.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    int before = OpenFdCount(log_dir);
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(OpenFdCount(log_dir), before);
  }
  // What the stations have loaded now, as a user sees it.
  std::string listing = Output(KeshsimPath() + " --plant " + root + "/plant.toml --data-dir " +
                               data + " --list-stores");
  // UCA1 is left from the first row, since no later row unloads it from FCS0101. The match
  // includes the newline, so a longer name starting with UCA1 would not do.
  EXPECT_NE(listing.find("  loaded    UCA1\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  loaded    (none)\n"), std::string::npos) << listing;  // SIM0102

  // 0 means keshsim ended by itself after SIGTERM with exit status 0; a forced kill would give -1.
  // It must end before the removal below, because its bus and station folders lie under root.
  EXPECT_EQ(sim.Stop(), 0);
  std::string rm = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
}  // namespace vrl::testing
