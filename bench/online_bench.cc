// The four online load and unload exports through the shared library against
// a keshsim process, repeated, with the time of each call.
//
//   online_bench [rounds]      default: 200 rounds of each pair
//
// Per round: real load of a 256 KiB DLL (status 8, transfer, bus
// conversation, status 4) and real unload (status bracket and conversation);
// simulator load (DLL and PDB copies with their backups, conversation on the
// simulator bus) and simulator unload (conversation, deletions). Prints mean,
// median and 99th percentile per export, in milliseconds.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

void Write(const std::string& path, size_t size) {
  std::string mk = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  if (std::system(mk.c_str()) != 0) std::exit(1);
  std::ofstream out(path, std::ios::binary);
  std::string block(size, 'u');
  out << block;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/vrl-online-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  ::setenv("VRL_LOG_DIR", (root + "/log").c_str(), 1);
  ::setenv("PYX_BUS_DIR", (root + "/bus").c_str(), 1);
  ::setenv("VRL_SIM_ROOT", (root + "/simroot").c_str(), 1);
  const std::string build = root + "/build";
  Write(build + "/Release/BENCH.dll", 256 * 1024);
  Write(build + "/Release/BENCH.pdb", 512 * 1024);

  vrl::testing::SimProcess sim;
  std::string error;
  const std::string plant =
      "[[station]]\nname = \"FCS0101\"\nnumber = 1\nip = \"127.60.9.1\"\n"
      "[[station]]\nname = \"SIM0102\"\nnumber = 2\nip = \"127.60.9.2\"\nsimulator = true\n";
  if (!sim.Start(plant, {"--data-dir", root + "/data", "--log-level", "warn"}, &error)) {
    std::fprintf(stderr, "online_bench: %s\n", error.c_str());
    return 1;
  }
  const char* b = build.c_str();
  struct Step {
    const char* name;
    std::function<VRLRESULT()> call;
    std::vector<double> ms;
  };
  std::vector<Step> steps = {
      {"VRLKESHOnlineLoadUCA (256 KiB)",
       [&] { return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "BENCH", b, "127.60.9.1", 1, 1); },
       {}},
      {"VRLKESHOnlineUnLoadUCA",
       [] { return VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "BENCH", "127.60.9.1", 1, 1); },
       {}},
      {"VRLKESHSimOnlineLoadUCA (256+512 KiB)",
       [&] { return VRLKESHSimOnlineLoadUCA("PJT", "SIM0102", "BENCH", b, "127.60.9.2", 1, 2); },
       {}},
      {"VRLKESHSimOnlineUnLoadUCA",
       [] { return VRLKESHSimOnlineUnLoadUCA("PJT", "SIM0102", "BENCH", "127.60.9.2", 1, 2); },
       {}},
  };
  for (int i = 0; i < rounds; ++i) {
    for (Step& s : steps) {
      auto t0 = Clock::now();
      VRLRESULT rc = s.call();
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (rc != 0) {
        std::fprintf(stderr, "online_bench: %s = 0x%08x in round %d\n", s.name, rc, i);
        return 1;
      }
    }
  }
  std::printf("%d rounds\n%-40s %9s %9s %9s\n", rounds, "export", "mean ms", "p50 ms", "p99 ms");
  for (Step& s : steps) {
    std::sort(s.ms.begin(), s.ms.end());
    double sum = 0;
    for (double v : s.ms) sum += v;
    std::printf("%-40s %9.3f %9.3f %9.3f\n", s.name, sum / static_cast<double>(s.ms.size()),
                s.ms[s.ms.size() / 2], s.ms[s.ms.size() * 99 / 100]);
  }
  sim.Stop();
  std::string rm = "rm -rf '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
