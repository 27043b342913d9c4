// VRLGetKESHMngStatus against keshsim over loopback, beside a minimal
// reference client that does only what the protocol needs (connect, header
// send, parameter send, read the answer, close). Both run in the same
// process against the same simulator, in alternating blocks so that drift
// of the machine hits both alike; the figures are the library's cost over
// the bare exchange.
//
//   mng_status_bench [calls=20000] [--keshsim PATH] [--ip ADDRESS]
//
// With --ip it starts no simulator and polls the station already serving at
// ADDRESS (the Python benchmark runs it so against its own keshsim).
//
// The library logs its call and finish lines through libvrlcommon, into
// VRL_LOG_DIR (a fresh folder under /tmp unless set).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace {

constexpr const char* kDefaultIp = "127.20.9.1";
const char* g_ip = kDefaultIp;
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

struct Figures {
  std::vector<double> us;  // per call
  double seconds = 0;
  int failures = 0;
};

void RunBlock(bool (*call)(uint16_t*), int n, Figures* f) {
  for (int i = 0; i < n; ++i) {
    uint16_t s = 0;
    auto t0 = Clock::now();
    bool ok = call(&s);
    auto t1 = Clock::now();
    if (!ok || s != 4) ++f->failures;
    double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    f->us.push_back(us);
    f->seconds += us / 1e6;
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "%-10s %8zu calls  %9.0f calls/s  p50 %7.1f us  p99 %7.1f us  max %8.1f us  "
      "failures %d\n",
      name, f.us.size(), static_cast<double>(f.us.size()) / f.seconds, Percentile(f.us, 0.50),
      Percentile(f.us, 0.99), Percentile(f.us, 1.0), f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  bool own_sim = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keshsim") == 0 && i + 1 < argc) {
      ::setenv("KESHSIM", argv[++i], 1);
    } else if (std::strcmp(argv[i], "--ip") == 0 && i + 1 < argc) {
      g_ip = argv[++i];
      own_sim = false;
    } else {
      calls = std::max(100, std::atoi(argv[i]));
    }
  }
  char log_dir[] = "/tmp/vrl-bench-log-XXXXXX";
  if (std::getenv("VRL_LOG_DIR") == nullptr) {
    if (::mkdtemp(log_dir) == nullptr) return 1;
    ::setenv("VRL_LOG_DIR", log_dir, 1);
  }

  // Its own bus folder: a simulator of someone else on this machine holds the
  // default one, and the station would not attach.
  char bus_dir[] = "/tmp/vrl-bench-bus-XXXXXX";
  bool own_bus_dir = false;
  if (std::getenv("PYX_BUS_DIR") == nullptr) {
    if (::mkdtemp(bus_dir) == nullptr) return 1;
    own_bus_dir = true;
    ::setenv("PYX_BUS_DIR", bus_dir, 1);
  }

  vrl::testing::SimProcess sim;
  std::string error;
  std::string plant = std::string("[[station]]\nname = \"FCS0101\"\nip = \"") + g_ip + "\"\n";
  if (own_sim && !sim.Start(plant, {"--log-level", "warn"}, &error)) {
    std::fprintf(stderr, "mng_status_bench: %s\n", error.c_str());
    return 1;
  }

  Figures lib, ref, warm;
  RunBlock(LibraryStatus, 300, &warm);
  RunBlock(ReferenceStatus, 300, &warm);
  constexpr int kBlock = 20;  // short blocks: both clients see the same load
  for (int done = 0; done < calls; done += kBlock) {
    int n = std::min(kBlock, calls - done);
    RunBlock(ReferenceStatus, n, &ref);
    RunBlock(LibraryStatus, n, &lib);
  }
  sim.Stop();

  std::printf("VRLGetKESHMngStatus against keshsim on %s, %d calls each\n", g_ip, calls);
  Print("reference", ref);
  Print("library", lib);
  double lib_rate = static_cast<double>(lib.us.size()) / lib.seconds;
  double ref_rate = static_cast<double>(ref.us.size()) / ref.seconds;
  double ratio = lib_rate / ref_rate;
  double p99 = Percentile(lib.us, 0.99);
  std::printf("library/reference rate ratio %.3f (goal >= 0.90): %s\n", ratio,
              ratio >= 0.90 ? "met" : "MISSED");
  std::printf("library p99 %.1f us (goal < 1000 us): %s\n", p99, p99 < 1000 ? "met" : "MISSED");
  if (log_dir[0] != '/' || std::getenv("VRL_BENCH_KEEP_LOG") == nullptr) {
    std::string rm = std::string("rm -rf ") + std::getenv("VRL_LOG_DIR");
    if (std::string(std::getenv("VRL_LOG_DIR")).rfind("/tmp/vrl-bench-log-", 0) == 0) {
      [[maybe_unused]] int rc = std::system(rm.c_str());
    }
  }
  if (own_bus_dir) {
    [[maybe_unused]] int rc = std::system((std::string("rm -rf ") + bus_dir).c_str());
  }
  return lib.failures + ref.failures == 0 ? 0 : 1;
}
