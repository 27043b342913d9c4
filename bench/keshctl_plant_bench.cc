// The status of a whole plant through one keshctl, beside a bare C client of
// the library (64 threads calling VRLGetKESHMngStatus), against one keshsim
// simulating 4,096 stations (one [[station_range]], 127.92.0.1 onwards):
// `keshctl status get --all -j 64` and the first 256 stations
// (-s FCS0101..FCS0464), each run as a user runs it (a process of its own,
// from start to exit). Alternating pairs; keshctl and the C client pinned
// to two CPUs and keshsim to two others when the machine has them. Then,
// for scale, the old way: one keshctl process per station, for 64 stations.
//
//   keshctl_plant_bench [--pairs 5] [--threads 64] [--keshsim PATH] [--keshctl PATH]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bench/bench_folder.h"
#include "bench/pairs.h"
#include "tests/integration/sim_process.h"

// Compares two ways of asking the same stations for their status, on wall time alone. The plant
// text goes to the simulator and also to a file named by KESHCTL_PLANT, while the C client and the
// last loop work out addresses themselves, so the address and numbering arithmetic must agree with
// the station range. For each case, main warms up both sides, times them in turn, and accepts a
// keshctl run only if its exit code and its number of output lines are right. Failures from every
// part add up in one counter, which decides the exit code; a missed goal is only printed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStations = 4096;

std::string Ip(int i) {
  const int host = 1 + i;
  return "127.92." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

// The braces in the name are plain text here; this function fills in only the count and the first
// address.
std::string PlantText() {
  return "[[station_range]]\ncount = " + std::to_string(kStations) +
         "\nname = \"FCS{domain:02}{number:02}\"\nfirst_ip = \"" + Ip(0) + "\"\n";
}

// The C client: `threads` threads over the first `n` stations.
double PollC(int n, int threads, const vrl::bench::Cpus& cpus, int* failures) {
  // The addresses are built before the clock starts, so formatting them is not part of the
  // measured time.
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) ips.push_back(Ip(i));
  // `next` hands out station indexes, so a slow answer holds up one thread and not a fixed share
  // of the stations.
  std::atomic<int> next{0}, bad{0};
  // Started before the threads exist: creating, pinning and joining them counts as the client's
  // own cost.
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      vrl::bench::PinThread(0, cpus.clients);
      // Each thread takes one index past the end before it stops, so 256 stations and 64 threads
      // leave `next` at 320.
      for (int i = next++; i < n; i = next++) {
        uint16_t status = 0;
        // Domains hold 64 stations, both numbers starting at 1: index 63 is 1/64, 64 is 2/1 and
        // 255 is 4/64, the station called FCS0464.
        const int domain = 1 + i / 64, number = 1 + i % 64;
        if (VRLGetKESHMngStatus("PJT", "", ips[static_cast<size_t>(i)].c_str(),
                                static_cast<uint32_t>(domain), static_cast<uint32_t>(number),
                                &status) != 0) {
          ++bad;
        }
      }
    });
  }
  // All threads must have ended before `bad` is read and before the locals they capture by
  // reference go away.
  for (std::thread& t : pool) t.join();
  *failures += bad.load();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// keshctl with `args`, standard output into `out`; seconds from spawn to exit.
double RunKeshctl(const std::string& keshctl, std::vector<std::string> args, const std::string& out,
                  const vrl::bench::Cpus& cpus, int* exit_status) {
  // The program's own path becomes argv[0]; it is also the file that posix_spawn runs, with no
  // search of PATH.
  args.insert(args.begin(), keshctl);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not be changed or resized until the
  // spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncating on every run leaves only the latest run's output in the file, which the line count
  // in main depends on.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const auto t0 = Clock::now();
  pid_t pid;
  // A failed spawn reports 0 seconds with exit status -1, so the caller has to look at the status
  // before it believes the time.
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) {
    *exit_status = -1;
    return 0;
  }
  vrl::bench::PinProcess(pid, cpus.clients);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Taken as soon as the child has been reaped, before the clean-up. A child ended by a signal is
  // reported below as -1, since it has no exit code.
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

// Counts newline characters, so a last line without one is not counted, and a file that cannot be
// opened gives 0.
size_t Lines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 5, threads = 64;
  std::string keshctl = KESHCTL_PATH;
  // Arguments are read as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--keshsim") ::setenv("KESHSIM", argv[i + 1], 1);
    if (a == "--keshctl") keshctl = argv[i + 1];
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit up to the hard one without privileges. It has to happen
  // before the simulator is started, as limits are inherited at that moment.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // keshsim inherits it: 4,096 listeners and their clients

  vrl::bench::BenchFolder folder("keshctl-plant-bench");
  if (folder.path.empty()) return 1;
  const std::string plant = folder.path + "/plant.toml";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // keshctl opens it.
  std::ofstream(plant) << PlantText();
  ::setenv("KESHCTL_PLANT", plant.c_str(), 1);
  const vrl::bench::Cpus cpus = vrl::bench::ChooseCpus();
  vrl::testing::SimProcess sim;
  std::string error;
  if (!sim.Start(PlantText(), {"--log-level", "warn", "--no-bus"}, &error, 60000)) {
    std::fprintf(stderr, "keshctl_plant_bench: %s\n", error.c_str());
    return 1;
  }
  vrl::bench::PinProcess(sim.pid(), cpus.servers);
  vrl::bench::PinThread(0, cpus.clients);

  int failures = 0;
  const std::string out = folder.path + "/out.txt";
  // The same number goes to -j and to the C client's threads, so both sides ask with equal
  // concurrency.
  const std::string jobs = std::to_string(threads);
  std::printf(
      "status of a %d-station plant (keshsim, one process) by keshctl and by a C client "
      "of the library with %d threads; %d pairs; %s\n",
      kStations, threads, pairs, cpus.Describe().c_str());
  // `stations` is both the C client's station count and the number of lines keshctl must print, so
  // `selection` has to pick exactly that many. `goal_s` is held against the median of keshctl's
  // times only.
  struct Case {
    const char* name;
    int stations;
    std::vector<std::string> selection;
    double goal_s;
  };
  const Case cases[] = {{"whole plant", kStations, {"--all"}, 1.0},
                        {"256 stations", 256, {"-s", "FCS0101..FCS0464"}, 0.1}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--no-progress", "status", "get", "-j", jobs};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    int rc = 0;
    // The time and exit status of this run are dropped, whereas failed requests in the C client's
    // warm-up do count.
    RunKeshctl(keshctl, args, out, cpus, &rc);  // warm-up
    PollC(c.stations, threads, cpus, &failures);
    std::vector<double> ctl, cc, ratio;
    int bad_runs = 0;
    for (int p = 0; p < pairs; ++p) {
      double a, b;
      if (p % 2 == 0) {
        a = RunKeshctl(keshctl, args, out, cpus, &rc);
        b = PollC(c.stations, threads, cpus, &failures);
      } else {
        b = PollC(c.stations, threads, cpus, &failures);
        a = RunKeshctl(keshctl, args, out, cpus, &rc);
      }
      // The C client never writes to `out`, so in either order the file still holds this pair's
      // keshctl output. For the second case it must have exactly 256 lines.
      if (rc != 0 || Lines(out) != static_cast<size_t>(c.stations)) ++bad_runs;
      ctl.push_back(a);
      cc.push_back(b);
      // Above 1 means keshctl was slower: 0.3 s against 0.2 s gives 1.5.
      ratio.push_back(a / b);
    }
    const vrl::bench::Spread k = vrl::bench::SpreadOf(ctl);
    failures += bad_runs;
    // One bad run outweighs any speed, because a run that skipped stations could look fast.
    const char* verdict = bad_runs              ? "FAILED (not every station answered)"
                          : k.median < c.goal_s ? "met"
                                                : "MISSED";
    std::printf("%-13s keshctl  %s s (goal < %g s): %s\n", c.name,
                vrl::bench::ShowSpread(k).c_str(), c.goal_s, verdict);
    std::printf("%-13s C client %s s\n", "",
                vrl::bench::ShowSpread(vrl::bench::SpreadOf(cc)).c_str());
    std::printf("%-13s keshctl / C client %s\n", "",
                vrl::bench::ShowSpread(vrl::bench::SpreadOf(ratio)).c_str());
  }
  // The old way, for scale: a keshctl process per station.
  const auto t0 = Clock::now();
  // One process after another, so the mean scales up linearly: 10 ms each would make about 41 s
  // for 4,096 stations.
  for (int i = 0; i < 64; ++i) {
    int rc = 0;
    RunKeshctl(keshctl, {"--no-progress", "status", "get", "--ip", Ip(i)}, out, cpus, &rc);
    // Only the exit code is checked here, not the output.
    if (rc != 0) ++failures;
  }
  const double each = std::chrono::duration<double>(Clock::now() - t0).count() / 64;
  std::printf("one keshctl process per station: %.1f ms each, %.1f s for %d stations\n", each * 1e3,
              each * kStations, kStations);
  sim.Stop();
  if (failures) std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
