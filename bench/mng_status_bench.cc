// VRLGetKESHMngStatus beside a bare client that does only what the protocol
// needs (socket, connect, header send, parameter send, read the answer,
// close), both against the same server in the same run: keshsim, or the
// bare reference server (bench/reference_server.h) with --reference-server.
// Alternating pairs: each pair runs a block of calls of each client, the
// order turning from pair to pair; the client pinned to two CPUs and the
// server to two others when the machine has them. The figures are the
// per-pair rate ratios (min/median/max) and the p99 ratio.
//
//   mng_status_bench [--pairs 30] [--block 200] [--keshsim PATH] [--ip ADDRESS]
//                    [--reference-server]
//   mng_status_bench --count library|reference N [--ip ADDRESS] [--reference-server]
//
// --count makes N calls of one client in CountedCalls, after a warm-up,
// for callgrind (bench/run_mng_status_bench.sh: instructions per call).
// With --ip the server already serving at ADDRESS is used.
//
// The library logs its call and finish lines through libvrlcommon into
// VRL_LOG_DIR (a fresh folder under /tmp unless set); the run script also
// preloads a log service that does nothing, so that both costs show apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bench/bench_folder.h"
#include "bench/pairs.h"
#include "bench/reference_server.h"
#include "tests/integration/sim_process.h"

namespace {

const char* g_ip = "127.20.9.1";
constexpr uint16_t kPort = 20184;

using Clock = std::chrono::steady_clock;

// The reference: the same bytes on the wire as the library sends.
bool ReferenceStatus(uint16_t* status) {
  uint8_t header[92] = {};
  const uint8_t mark[] = {0x56, 0x21, 0x96, 0x58};
  std::memcpy(header, mark, 4);
  std::memcpy(header + 28, "0.0.0.0", 7);
  std::memcpy(header + 48, g_ip, std::min<size_t>(std::strlen(g_ip), 15));
  header[69] = 0x01;  // 0x100
  header[84] = 18;
  uint8_t param[18] = {};

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, g_ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
            ::send(fd, param, sizeof param, MSG_NOSIGNAL) == sizeof param;
  uint8_t answer[92 + 18];
  size_t have = 0;
  while (ok && have < sizeof answer) {
    ssize_t n = ::recv(fd, answer + have, sizeof answer - have, 0);
    if (n <= 0)
      ok = false;
    else
      have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (ok) *status = static_cast<uint16_t>(answer[92] | (answer[93] << 8));
  return ok;
}

bool LibraryStatus(uint16_t* status) {
  return VRLGetKESHMngStatus("PJT", "FCS0101", g_ip, 1, 1, status) == 0;
}

using Client = bool (*)(uint16_t*);

// The calls callgrind counts (--count): nothing else runs inside.
__attribute__((noinline)) int CountedCalls(Client call, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    uint16_t s = 0;
    if (!call(&s) || s != 4) ++failures;
  }
  return failures;
}

struct Block {
  double seconds = 0;
  std::vector<double> us;
  int failures = 0;
};

Block RunBlock(Client call, int n) {
  Block b;
  b.us.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    uint16_t s = 0;
    auto t0 = Clock::now();
    bool ok = call(&s);
    b.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok || s != 4) ++b.failures;
  }
  b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return b;
}

void PrintSide(const char* name, const std::vector<double>& us, double seconds, int failures) {
  std::printf("%-10s %7zu calls  %8.0f calls/s  p50 %6.1f us  p99 %7.1f us  max %8.1f us%s\n", name,
              us.size(), static_cast<double>(us.size()) / seconds, vrl::bench::Percentile(us, 0.5),
              vrl::bench::Percentile(us, 0.99), vrl::bench::Percentile(us, 1.0),
              failures ? "  FAILURES" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 30, block = 200, count = 0;
  bool own_server = true, reference_server = false;
  Client counted = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--keshsim" && more) {
      ::setenv("KESHSIM", argv[++i], 1);
    } else if (a == "--ip" && more) {
      g_ip = argv[++i];
      own_server = false;
    } else if (a == "--pairs" && more) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--block" && more) {
      block = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--reference-server") {
      reference_server = true;
    } else if (a == "--count" && i + 2 < argc) {
      counted = std::string(argv[i + 1]) == "reference" ? ReferenceStatus : LibraryStatus;
      count = std::max(1, std::atoi(argv[i + 2]));
      i += 2;
    } else {
      std::fprintf(stderr, "mng_status_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  vrl::bench::BenchFolder folder("mng-status-bench");
  if (const char* keep = std::getenv("VRL_BENCH_LOG_DIR")) ::setenv("VRL_LOG_DIR", keep, 1);
  const vrl::bench::Cpus cpus = vrl::bench::ChooseCpus();

  pid_t ref_pid = -1;
  vrl::testing::SimProcess sim;
  std::string error;
  if (own_server && reference_server) {
    ref_pid = vrl::bench::ReferenceServer::Spawn({g_ip}, &error);
    if (ref_pid < 0) {
      std::fprintf(stderr, "mng_status_bench: %s\n", error.c_str());
      return 1;
    }
    vrl::bench::PinProcess(ref_pid, cpus.servers);
  } else if (own_server) {
    std::string plant = std::string("[[station]]\nname = \"FCS0101\"\nip = \"") + g_ip + "\"\n";
    if (!sim.Start(plant, {"--log-level", "warn", "--no-bus"}, &error)) {
      std::fprintf(stderr, "mng_status_bench: %s\n", error.c_str());
      return 1;
    }
    vrl::bench::PinProcess(sim.pid(), cpus.servers);
  }
  vrl::bench::PinThread(0, cpus.clients);
  auto stop_server = [&] {
    sim.Stop();
    if (ref_pid > 0) {
      ::kill(ref_pid, SIGTERM);
      ::waitpid(ref_pid, nullptr, 0);
    }
  };

  if (counted != nullptr) {
    RunBlock(counted, 200);  // warm-up, not counted: first calls bind symbols, fill caches
    const int failures = CountedCalls(counted, count);
    stop_server();
    return failures == 0 ? 0 : 1;
  }

  RunBlock(LibraryStatus, 300);
  RunBlock(ReferenceStatus, 300);
  std::vector<double> lib_us, ref_us, ratios;
  double lib_s = 0, ref_s = 0;
  int lib_fail = 0, ref_fail = 0;
  for (int p = 0; p < pairs; ++p) {
    Block lib, ref;
    if (p % 2 == 0) {
      ref = RunBlock(ReferenceStatus, block);
      lib = RunBlock(LibraryStatus, block);
    } else {
      lib = RunBlock(LibraryStatus, block);
      ref = RunBlock(ReferenceStatus, block);
    }
    ratios.push_back(ref.seconds / lib.seconds);  // rate of the library over the reference's
    lib_s += lib.seconds;
    ref_s += ref.seconds;
    lib_fail += lib.failures;
    ref_fail += ref.failures;
    lib_us.insert(lib_us.end(), lib.us.begin(), lib.us.end());
    ref_us.insert(ref_us.end(), ref.us.begin(), ref.us.end());
  }
  stop_server();

  std::printf("VRLGetKESHMngStatus against %s on %s: %d pairs of %d calls each; %s\n",
              reference_server ? "the reference server"
              : own_server     ? "keshsim"
                               : "the server",
              g_ip, pairs, block, cpus.Describe().c_str());
  PrintSide("reference", ref_us, ref_s, ref_fail);
  PrintSide("library", lib_us, lib_s, lib_fail);
  const vrl::bench::Spread r = vrl::bench::SpreadOf(ratios);
  const double p99 = vrl::bench::Percentile(lib_us, 0.99) / vrl::bench::Percentile(ref_us, 0.99);
  std::printf("rate library/reference per pair: %s (goal: median >= 0.95): %s\n",
              vrl::bench::ShowSpread(r).c_str(), r.median >= 0.95 ? "met" : "MISSED");
  std::printf("p99 library/reference: %.3f (goal <= 1.2): %s\n", p99,
              p99 <= 1.2 ? "met" : "MISSED");
  return lib_fail + ref_fail == 0 ? 0 : 1;
}
