// VRLKESHSendUCA of a 64 MiB DLL to keshsim over loopback, beside a minimal
// reference client that sends the same frames stop-and-wait (status change,
// start, 7900-byte blocks each answered, finish, status change) to the same
// simulator in the same run. The two take turns so that drift of the machine
// hits both alike. Then the peak resident memory of a process that sends a
// 256 MiB file with the library.
//
//   transfer_bench [runs=5] [--keshsim PATH]
//   transfer_bench --send-one DLL_FOLDER PROGRAM   (the measured child)
//
// The library logs through libvrlcommon into VRL_LOG_DIR (a fresh folder
// under /tmp unless set). The simulator's stores go to a fresh folder too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bench/reference_client.h"
#include "tests/integration/sim_process.h"

extern char** environ;

namespace {

constexpr const char* kIp = "127.40.9.1";
using vrl::bench::Reference;

using Clock = std::chrono::steady_clock;

bool WriteRandomFile(const std::string& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::mt19937 gen(42);
  std::vector<uint32_t> chunk(1 << 16);
  for (size_t done = 0; done < size;) {
    for (auto& v : chunk) v = gen();
    size_t n = std::min(size - done, chunk.size() * 4);
    if (std::fwrite(chunk.data(), 1, n, f) != n) return false;
    done += n;
  }
  return std::fclose(f) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spawns this program to send one file with the library and returns the
// child's peak resident memory in KiB (-1 on failure).
long PeakRssOfSend(const char* self, const std::string& folder, const std::string& program) {
  std::vector<std::string> args = {self, "--send-one", folder, program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--send-one") == 0) {
    return VRLKESHSendUCA("PJT", "FCS0101", argv[3], argv[2], kIp, 1, 1) == 0 ? 0 : 1;
  }
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keshsim") == 0 && i + 1 < argc) {
      ::setenv("KESHSIM", argv[++i], 1);
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  char work[] = "/tmp/vrl-transfer-bench-XXXXXX";
  if (::mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  if (std::getenv("VRL_LOG_DIR") == nullptr) ::setenv("VRL_LOG_DIR", (dir + "/log").c_str(), 1);
  ::mkdir((dir + "/src").c_str(), 0755);
  ::mkdir((dir + "/src/Release").c_str(), 0755);
  const std::string dll = dir + "/src/Release/BENCH64.DLL";
  const std::string big = dir + "/src/Release/BENCH256.DLL";
  if (!WriteRandomFile(dll, 64u << 20) || !WriteRandomFile(big, 256u << 20)) {
    std::fprintf(stderr, "transfer_bench: cannot write the source files in %s\n", work);
    return 1;
  }

  vrl::testing::SimProcess sim;
  std::string error;
  std::string plant = std::string("[[station]]\nname = \"FCS0101\"\nip = \"") + kIp + "\"\n";
  if (!sim.Start(plant, {"--log-level", "warn", "--data-dir", dir + "/data"}, &error)) {
    std::fprintf(stderr, "transfer_bench: %s\n", error.c_str());
    return 1;
  }

  const double mb = 64.0 * 1024 * 1024 / 1e6;
  std::vector<double> lib_mbs, ref_mbs;
  int failures = 0;
  Reference ref(kIp);
  const std::string folder = dir + "/src";
  for (int i = 0; i <= runs; ++i) {  // run 0 warms up and is not counted
    auto t0 = Clock::now();
    bool ref_ok = ref.Send(dll, "BENCH64.DLL");
    auto t1 = Clock::now();
    bool lib_ok = VRLKESHSendUCA("PJT", "FCS0101", "BENCH64", folder.c_str(), kIp, 1, 1) == 0;
    auto t2 = Clock::now();
    failures += !ref_ok + !lib_ok;
    if (i == 0) continue;
    ref_mbs.push_back(mb / std::chrono::duration<double>(t1 - t0).count());
    lib_mbs.push_back(mb / std::chrono::duration<double>(t2 - t1).count());
  }
  long rss_kib = PeakRssOfSend(argv[0], folder, "BENCH256");
  sim.Stop();

  double lib = Median(lib_mbs), refm = Median(ref_mbs);
  std::printf("VRLKESHSendUCA of 64 MiB to keshsim on %s, %d runs each (median)\n", kIp, runs);
  std::printf("reference  %8.1f MB/s\n", refm);
  std::printf("library    %8.1f MB/s\n", lib);
  double ratio = lib / refm;
  std::printf("library/reference %.3f (goal >= 0.90): %s\n", ratio,
              ratio >= 0.90 ? "met" : "MISSED");
  std::printf("peak resident memory sending 256 MiB: %.1f MiB (goal < 32 MiB): %s\n",
              static_cast<double>(rss_kib) / 1024,
              rss_kib > 0 && rss_kib < 32 * 1024 ? "met" : "MISSED");
  if (failures) std::printf("failures: %d\n", failures);
  if (std::getenv("VRL_BENCH_KEEP") == nullptr) {
    std::string rm = "rm -rf " + dir;
    [[maybe_unused]] int rc = std::system(rm.c_str());
  }
  return failures == 0 && rss_kib > 0 ? 0 : 1;
}
