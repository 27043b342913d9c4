// Plant scale: keshsim simulating 256 stations on 256 loopback addresses
// (127.82.0.1 .. 127.82.3.64; domains 1..4, stations 1..64) and the bus.
// The status of all 256 is polled from a pool of threads through the real
// shared library, several times; then one access-count table is listed per
// station over the bus. Prints the times and keshsim's memory per station.
// Also: a fresh status request while 1,000 idle clients and 50 stalled ones
// hold connections.
//
//   plant_poll_bench [--threads N] [--rounds N] [--keshsim PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VRLKESHCtrl.h"

// Generates a plant file, starts keshsim on it as a child process and times three loads in turn:
// parallel status polls, one bus listing per station, and status requests beside many open
// connections. Start puts the bus and log folders into the environment before it spawns, so the
// child and the library calls in this process use the same ones. Memory is read from /proc between
// the loads. A failed call is counted rather than ending the run, and the counts decide the exit
// code.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStations = 256;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Ip(int i) { return "127.82." + std::to_string(i / 64) + "." + std::to_string(1 + i % 64); }
int Domain(int i) { return 1 + i / 64; }
int Number(int i) { return 1 + i % 64; }

// Owns the child process and its temporary folder. A pid of -1 means there is no child to stop.
struct Keshsim {
  pid_t pid = -1;
  std::string dir;

  // True only once the ready line has appeared. After a timeout pid stays set, so the destructor
  // still stops the child.
  bool Start(const std::string& path) {
    char tmpl[] = "/tmp/plant-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    {
      // The inner block closes the stream, which flushes the whole plant file before keshsim is
      // started to read it.
      std::ofstream plant(dir + "/plant.toml");
      for (int i = 0; i < kStations; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "FCS%02d%02d", Domain(i), Number(i));
        plant << "[[station]]\nname = \"" << name << "\"\ndomain = " << Domain(i)
              << "\nnumber = " << Number(i) << "\nip = \"" << Ip(i) << "\"\n"
              << "[station.memory]\ngenerated_items = 20\n";
      }
    }
    ::setenv("PYX_BUS_DIR", (dir + "/bus").c_str(), 1);
    ::setenv("VRL_LOG_DIR", (dir + "/log").c_str(), 1);
    std::string out = dir + "/keshsim.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file because the loop below looks for the ready line there.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/keshsim.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string plant = dir + "/plant.toml";
    const char* argv[] = {path.c_str(), "--foreground", "--log-level", "warn", "--plant",
                          plant.c_str(), nullptr};
    // Passing environ hands the child the two folders set above.
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 2000; ++i) {  // 20 s at most for the ready line
      // The file is reopened and read from the start on each try, so a ready line caught half
      // written is found whole on the next.
      std::ifstream in(out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("keshsim ready") != std::string::npos) return true;
      int status;
      // Notices a child that exits early instead of waiting out the 20 s. This call has reaped it,
      // so pid is cleared to keep the destructor from signalling a number the system may reuse.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Resident and peak memory of keshsim, in KiB.
  void Memory(long* rss, long* hwm) const {
    // If the status file can't be read, both results keep their earlier values.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) *rss = std::atol(line.c_str() + 6);
      if (line.rfind("VmHWM:", 0) == 0) *hwm = std::atol(line.c_str() + 6);
    }
  }
  // Waits for the child to end before deleting the folder, so that keshsim is no longer using the
  // files in it.
  ~Keshsim() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// One poll of every station from `threads` threads; returns the failures.
int PollAll(int threads) {
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment gives each index to exactly one thread, so a slow station holds up
      // only the thread polling it.
      for (int i = next++; i < kStations; i = next++) {
        uint16_t status = 0;
        std::string ip = Ip(i);
        if (VRLGetKESHMngStatus("PJT", "", ip.c_str(), 1, 1, &status) != 0 || status != 4) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return failures;
}

// Returns a connected socket that the caller must close, or -1.
int Connect(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(20184);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 32, rounds = 10;
  std::string keshsim = KESHSIM_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keshsim") == 0) keshsim = argv[i + 1];
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Stays within the hard limit, which an unprivileged process can't exceed. This must precede
  // Start, and it also covers this process, which holds the client ends.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);  // keshsim inherits it: 256 listeners, 1,050 clients

  Keshsim sim;
  auto t_start = Clock::now();
  if (!sim.Start(keshsim)) {
    std::fprintf(stderr, "plant_poll_bench: keshsim did not start (%s)\n", keshsim.c_str());
    return 1;
  }
  double start_ms = Ms(Clock::now() - t_start);
  long rss_idle = 0, hwm = 0;
  sim.Memory(&rss_idle, &hwm);

  std::vector<double> polls;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    failures += PollAll(threads);
    polls.push_back(Ms(Clock::now() - t0));
  }
  std::sort(polls.begin(), polls.end());

  // One access-count table per station, over the bus (the open listing is
  // process-wide state of the library, so one station after the other).
  auto t1 = Clock::now();
  int listed = 0, list_failures = 0;
  for (int i = 0; i < kStations; ++i) {
    int32_t count = 0;
    // Domain in the high byte, station in the low one: domain 4, station 64 gives 0x0440.
    uint16_t address = static_cast<uint16_t>(Domain(i) << 8 | Number(i));
    if (VRLOpenKeshInf(0, address, &count) != 0) {
      ++list_failures;
      continue;
    }
    char** row = nullptr;
    int n = 0;
    while (VRLGetKeshInf(&row) == 0) ++n;
    VRLCloseKeshInf();
    // The rows read must match the count announced at opening, and an empty table counts as a
    // failure too.
    if (n != count || n == 0) ++list_failures;
    listed += n;
  }
  double list_ms = Ms(Clock::now() - t1);
  long rss_busy = 0;
  sim.Memory(&rss_busy, &hwm);

  // 1,000 idle and 50 stalled clients on one station, then a fresh request.
  std::vector<int> clients;
  // A failed connection is stored as -1 and left out of the total below.
  for (int i = 0; i < 1000; ++i) clients.push_back(Connect(Ip(0)));
  uint8_t header[92] = {0x56, 0x21, 0x96, 0x58};
  header[68] = 0x00;
  header[69] = 0x01;  // command 0x100
  header[84] = 18;    // parameter size, never sent
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(Ip(0));
    // The header announces 18 parameter bytes that never follow, so the request stays incomplete
    // while the socket is open.
    if (fd >= 0) ::send(fd, header, sizeof header, MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  // Gives keshsim time to take in the connections before the timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> fresh;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    uint16_t status = 0;
    if (VRLGetKESHMngStatus("PJT", "", Ip(0).c_str(), 1, 1, &status) != 0) ++failures;
    fresh.push_back(Ms(Clock::now() - t0));
  }
  std::sort(fresh.begin(), fresh.end());
  long rss_loaded = 0;
  // Read while the extra clients are still connected. VmHWM is a running peak, so this last
  // reading covers the whole run.
  sim.Memory(&rss_loaded, &hwm);
  int open_clients = 0;
  for (int fd : clients) open_clients += fd >= 0;
  for (int fd : clients) if (fd >= 0) ::close(fd);

  std::printf("keshsim with %d stations: ready in %.0f ms\n", kStations, start_ms);
  // The times are sorted, so front is the best and back the worst. With 10 rounds the median is
  // element 5, the upper of the two middle values.
  std::printf("status poll of all %d stations, %d threads, %d rounds: best %.1f ms, median %.1f ms, "
              "worst %.1f ms, %d failures\n",
              kStations, threads, rounds, polls.front(), polls[polls.size() / 2], polls.back(),
              failures);
  std::printf("one access-count table per station: %d rows in %.0f ms (%.2f ms per station), "
              "%d failures\n",
              listed, list_ms, list_ms / kStations, list_failures);
  std::printf("keshsim memory: %ld KiB idle (%.1f KiB per station), %ld KiB after the listing, "
              "%ld KiB with %d extra clients, peak %ld KiB\n",
              rss_idle, double(rss_idle) / kStations, rss_busy, rss_loaded, open_clients, hwm);
  std::printf("fresh status request beside %d idle/stalled clients: median %.2f ms, worst %.2f ms\n",
              open_clients, fresh[fresh.size() / 2], fresh.back());
  return failures || list_failures ? 1 : 0;
}
