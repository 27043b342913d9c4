// What the side-by-side benchmarks share: CPUs to pin clients and servers
// to when the machine has them, the CPU time a process has used, and the
// figures of alternating pairs (each pair runs both sides once, the order
// turning from pair to pair, so that the machine's drift hits both alike;
// the ratio of each pair is the figure, its min/median/max the summary).
#ifndef VRL_BENCH_PAIRS_H_
#define VRL_BENCH_PAIRS_H_

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vrl::bench {

// Two CPUs for the clients and two others for the servers, taken from the
// CPUs this process may use; none when it may use fewer than four (the
// figures are then unpinned, and say so).
struct Cpus {
  std::vector<int> clients, servers;
  bool pinned() const { return !clients.empty(); }
  std::string Describe() const {
    if (!pinned()) return "not pinned (fewer than 4 CPUs)";
    return "clients on CPUs " + std::to_string(clients[0]) + "," + std::to_string(clients[1]) +
           ", servers on CPUs " + std::to_string(servers[0]) + "," + std::to_string(servers[1]);
  }
};

inline Cpus ChooseCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cpus c;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return c;
  std::vector<int> usable;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) usable.push_back(i);
  }
  if (usable.size() < 4) return c;
  // The last four: the first CPUs are where the machine's other work goes
  // first.
  const size_t n = usable.size();
  c.clients = {usable[n - 4], usable[n - 3]};
  c.servers = {usable[n - 2], usable[n - 1]};
  return c;
}

inline void PinThread(pid_t tid, const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of process `pid` (threads it makes later inherit it).
inline void PinProcess(pid_t pid, const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') PinThread(static_cast<pid_t>(std::atol(e->d_name)), cpus);
    }
    ::closedir(d);
  }
}

// Seconds on a CPU of the threads of process `pid` now (their schedstat, in
// nanoseconds, user and system), else from its stat in clock ticks.
inline double ProcessCpuSeconds(pid_t pid);

inline double ProcessRunSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ProcessCpuSeconds(pid);
  unsigned long long ns = 0;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (in >> run) {
      ns += run;
      any = true;
    }
  }
  ::closedir(d);
  return any ? static_cast<double>(ns) / 1e9 : ProcessCpuSeconds(pid);
}

// User plus system CPU seconds process `pid` has used, all its threads.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(f.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// "min 0.912  median 0.981  max 1.040"
inline std::string ShowSpread(const Spread& s, const char* fmt = "%.3f") {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, s.min);
  std::snprintf(b, sizeof b, fmt, s.median);
  std::snprintf(c, sizeof c, fmt, s.max);
  return std::string("min ") + a + "  median " + b + "  max " + c;
}

}  // namespace vrl::bench

#endif  // VRL_BENCH_PAIRS_H_
