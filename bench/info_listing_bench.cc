// Listing a station's access-count table of 10,000 records from keshsim over
// the substitute bus, through the real shared library: records per second,
// beside the round trip of one memory read (VRLOpenKeshInf makes two). Each
// record takes three reads (record, item, block), so three round trips bound
// a record.
//
//   info_listing_bench [--records N] [--keshsim PATH]
//
// Runs keshsim in the foreground with a plant of its own in a temporary
// folder, on the bus folder of that folder (PYX_BUS_DIR), and stops it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "VRLKESHCtrl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Keshsim {
  pid_t pid = -1;
  std::string dir;

  bool Start(const std::string& path, int records) {
    char tmpl[] = "/tmp/info-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    std::ofstream(dir + "/plant.toml")
        << "[[station]]\nname = \"FCS0101\"\ndomain = 1\nnumber = 1\nip = \"127.50.9.1\"\n"
        << "[station.memory]\ngenerated_items = " << records << "\n";
    ::setenv("PYX_BUS_DIR", (dir + "/bus").c_str(), 1);
    std::string out = dir + "/keshsim.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/keshsim.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string plant = dir + "/plant.toml";
    const char* argv[] = {path.c_str(), "--foreground", "--log-level", "warn", "--plant",
                          plant.c_str(), nullptr};
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 1000; ++i) {  // 10 s at most for the ready line
      std::ifstream in(out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("keshsim ready") != std::string::npos) return true;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Keshsim() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  std::string keshsim = KESHSIM_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) records = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keshsim") == 0) keshsim = argv[i + 1];
  }
  Keshsim sim;
  if (!sim.Start(keshsim, records)) {
    std::fprintf(stderr, "info_listing_bench: keshsim did not start (%s)\n", keshsim.c_str());
    return 1;
  }

  // Round trip of one memory read: an open is an object read and a header read.
  int32_t count = 0;
  if (VRLOpenKeshInf(0, 0x0101, &count) != 0) {
    std::fprintf(stderr, "info_listing_bench: VRLOpenKeshInf failed\n");
    return 1;
  }
  const int opens = 500;
  auto t0 = Clock::now();
  for (int i = 0; i < opens; ++i) VRLOpenKeshInf(0, 0x0101, &count);
  double read_us = Seconds(Clock::now() - t0) / (2.0 * opens) * 1e6;

  if (count != records) {
    std::fprintf(stderr, "info_listing_bench: the station has %d records, not %d\n", count,
                 records);
    return 1;
  }
  char** row = nullptr;
  int listed = 0;
  auto t1 = Clock::now();
  while (VRLGetKeshInf(&row) == 0) ++listed;
  double seconds = Seconds(Clock::now() - t1);
  VRLCloseKeshInf();
  if (listed != records) {
    std::fprintf(stderr, "info_listing_bench: listed %d of %d records\n", listed, records);
    return 1;
  }
  std::printf("memory read round trip: %.1f us (mean of %d)\n", read_us, 2 * opens);
  std::printf("listed %d records in %.3f s: %.0f records/s (%.1f us per record, %.2f reads' worth)\n",
              listed, seconds, listed / seconds, seconds / listed * 1e6,
              seconds / listed * 1e6 / read_us);
  return 0;
}
