// keshsim beside the bare reference server (bench/reference_server.h) in
// one run: status requests from 1, 8 and 32 bare clients (connect, header,
// parameter, answer, close: the library's exchange without the library),
// and an 8 MB database send through the library (VRLKESHSendDB, SFDATA.L
// and SFDATA.A of 4 MB each). keshsim runs as it is, with --http (the HTTP
// side idle) and with --http and one reader of the event stream. Each pair
// runs the reference and keshsim once, the order turning from pair to pair;
// clients are pinned to two CPUs and the servers to two others when the
// machine has them. The figures: per-pair ratios of the request rate and of
// the server's CPU time per request (user and system, all its threads),
// min/median/max.
//
//   keshsim_bench [--pairs 10] [--requests 3000] [--clients 1,8,32] [--db-pairs 5]
//                 [--no-http] [--no-db] [--keshsim PATH]
//   keshsim_bench --client IP REQUESTS CLIENTS   bare clients only (for strace)
//   keshsim_bench --reference IP                 the reference server, until SIGTERM
//
// bench/run_keshsim_syscalls.sh counts the system calls per request of both
// servers with strace -c.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bench/bench_folder.h"
#include "bench/pairs.h"
#include "bench/reference_server.h"
#include "tests/integration/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrl::bench::Cpus;

// Measures request rate and server CPU time as ratios to a reference server, so that the speed of
// the machine largely cancels out. Main spawns the reference, starts one or two simulators and
// describes each as a target; every pair then sends the same load to both sides and reads the
// server process's run time before and after. The database part times library calls in the same
// alternating way. Failed requests and sends in the measured pairs add up in one counter that sets
// the exit code, while missed goals are only printed. The client-only and reference-only modes
// return before any of this.
constexpr const char* kRefIp = "127.31.0.1";
// The status requests go to one fixed port on every server, so each server needs a loopback
// address of its own.
constexpr const char* kSimIp = "127.31.1.1";
constexpr const char* kHttpSimIp = "127.31.2.1";

// Returns a connected socket that the caller must close, or -1 with nothing left open. Nagle's
// algorithm is switched off because a request goes out as two small sends, and the second could
// otherwise wait for the first to be acknowledged.
int Connect(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One status request as the library makes it, without the library.
bool RawStatus(const char* ip) {
  // Bytes not set below stay zero.
  uint8_t header[92] = {0x56, 0x21, 0x96, 0x58};
  std::memcpy(header + 28, "0.0.0.0", 7);
  // Copies at most 15 characters, the length of the longest dotted IPv4 address, so a zero byte
  // always follows the text.
  std::memcpy(header + 48, ip, std::min<size_t>(std::strlen(ip), 15));
  header[69] = 0x01;  // 0x100
  // Equal to the size of `param`, which is sent right after the header; the two must change
  // together.
  header[84] = 18;
  uint8_t param[18] = {};
  int fd = Connect(ip, 20184);
  if (fd < 0) return false;
  // The parameter is sent only if the whole header went out. MSG_NOSIGNAL turns a connection
  // closed by the server into a failed request instead of a SIGPIPE that ends the benchmark.
  bool ok = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
            ::send(fd, param, sizeof param, MSG_NOSIGNAL) == sizeof param;
  uint8_t answer[110];
  size_t have = 0;
  // TCP may deliver the answer in pieces, for example 92 bytes and then 18, so this reads on until
  // all 110 are there. An early close or an error makes the request fail. Only the length is
  // checked, not the content.
  while (ok && have < sizeof answer) {
    ssize_t n = ::recv(fd, answer + have, sizeof answer - have, 0);
    ok = n > 0;
    if (ok) have += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Wall time of a whole load and how many of its requests failed; the failed ones are part of the
// time too.
struct Load {
  double seconds = 0;
  int failures = 0;
};

// `requests` status requests from `clients` threads, as fast as they go.
Load RunClients(const char* ip, int requests, int clients, const Cpus& cpus) {
  // `ready` and `go` form a starting gate: the threads are created and pinned first, then wait, so
  // that their creation stays out of the measured time.
  std::atomic<int> next{0}, failures{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t) {
    pool.emplace_back([&] {
      vrl::bench::PinThread(0, cpus.clients);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // Every request takes one ticket, so exactly `requests` are made however they spread over
      // the threads.
      while (next++ < requests) {
        if (!RawStatus(ip)) ++failures;
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  // Read before the gate opens, so no request can start ahead of the clock.
  const auto t0 = Clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), failures.load()};
}

// A server under test: its address and its process (for its CPU time).
struct Target {
  // More than a label: main starts an event reader when the name contains "reader", and prints the
  // goals only for the name "keshsim".
  std::string name;
  const char* ip;
  // Two targets may share one process, as the two --http rows do.
  pid_t pid;
};

// Reads keshsim's event stream until stopped, as a browser tab would.
class EventReader {
 public:
  // Only stores the port and token; the connection is made in Start. The reading thread uses this
  // object directly, so the object has to stay in place until Stop has joined it.
  EventReader(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~EventReader() { Stop(); }
  // Opens the stream and checks for a 200 status before starting the thread, so a refused token is
  // reported here and not as an idle reader. After a false return the socket may still be open;
  // Stop or the destructor closes it.
  bool Start(const Cpus& cpus) {
    fd_ = Connect("127.0.0.1", port_);
    if (fd_ < 0) return false;
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    char first[512];
    if (::recv(fd_, first, sizeof first, 0) <= 0 || std::strncmp(first, "HTTP/1.1 200", 12) != 0) {
      return false;
    }
    // `cpus` is captured by value because the caller's reference need not outlive this call.
    thread_ = std::thread([this, cpus] {
      vrl::bench::PinThread(0, cpus.clients);
      char buf[65536];
      while (::recv(fd_, buf, sizeof buf, 0) > 0) bytes_ += 1;
    });
    return true;
  }
  // The order matters: shutdown wakes the thread out of a blocking recv, join waits for it, and
  // only then is the descriptor closed. Closed earlier, its number could be reused while the
  // thread still reads from it. A second call does nothing.
  void Stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  uint16_t port_;
  std::string token_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<long> bytes_{0};
};

// Port and token of keshsim --http from its ready line ("web http://A:P/?token=T").
bool WebOf(const std::string& out, uint16_t* port, std::string* token) {
  const size_t web = out.find(" web http://");
  if (web == std::string::npos) return false;
  const size_t colon = out.find(':', web + 12);
  const size_t tok = out.find("?token=", web);
  if (colon == std::string::npos || tok == std::string::npos) return false;
  *port = static_cast<uint16_t>(std::atoi(out.c_str() + colon + 1));
  // The token ends at a space or a newline; if neither follows, it runs to the end of the text.
  const size_t end = out.find_first_of(" \n", tok);
  *token = out.substr(tok + 7, end - tok - 7);
  return *port != 0 && !token->empty();
}

bool WriteRandomFile(const std::string& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // The fixed seed gives the same bytes on every run, and also in both database files.
  std::mt19937 gen(7);
  std::vector<uint32_t> chunk(1 << 14);
  for (size_t done = 0; done < size;) {
    for (auto& v : chunk) v = gen();
    // A chunk is 16,384 words of 4 bytes, or 64 KiB, so 4 MiB takes 64 rounds; a size that is no
    // multiple of this gets a shorter last write.
    const size_t n = std::min(size - done, chunk.size() * 4);
    if (std::fwrite(chunk.data(), 1, n, f) != n) return false;
    done += n;
  }
  // Buffered data may reach the file only now, so a failed close counts as a failed write.
  return std::fclose(f) == 0;
}

// The project and station name are the ones the database send passes to VRLKESHSendDB.
std::string Plant(const char* ip) {
  return std::string("[[station]]\nproject = \"PJT\"\nname = \"FCS0101\"\nip = \"") + ip + "\"\n";
}

int ClientOnly(const char* ip, int requests, int clients) {
  Load l = RunClients(ip, requests, clients, Cpus());
  std::printf("%d requests from %d clients in %.3f s, %d failures\n", requests, clients, l.seconds,
              l.failures);
  return l.failures == 0 ? 0 : 1;
}

// Both signals are blocked before the descriptor is made; otherwise their default action would end
// the process at once. They then arrive as readable data on `stop`, which is handed to Serve.
int ReferenceOnly(const char* ip) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  const int stop = ::signalfd(-1, &term, SFD_CLOEXEC);
  vrl::bench::ReferenceServer server;
  std::string error;
  if (stop < 0 || !server.Listen({ip}, &error)) {
    std::fprintf(stderr, "keshsim_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("reference server ready on %s\n", ip);
  // Standard output is fully buffered when it goes to a pipe or a file, so without the flush a
  // waiting script would not see the ready line.
  std::fflush(stdout);
  server.Serve(stop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 10, requests = 3000, db_pairs = 5;
  std::vector<int> client_counts = {1, 8, 32};
  bool http = true, db = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // This mode and --reference run at once and return, so options after their values are not
    // looked at. Any option lacking its value falls through to the unknown-argument error.
    if (a == "--client" && i + 3 < argc) {
      return ClientOnly(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]));
    } else if (a == "--reference" && i + 1 < argc) {
      return ReferenceOnly(argv[i + 1]);
    } else if (a == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--requests" && i + 1 < argc) {
      requests = std::max(100, std::atoi(argv[++i]));
    } else if (a == "--db-pairs" && i + 1 < argc) {
      db_pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      client_counts.clear();
      // atoi stops at the comma, and the inner loop then moves to it. An empty or zero item
      // becomes 1, so "1,,8" gives 1, 1 and 8.
      for (const char* p = argv[++i]; *p;) {
        client_counts.push_back(std::max(1, std::atoi(p)));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (a == "--no-http") {
      http = false;
    } else if (a == "--no-db") {
      db = false;
    } else if (a == "--keshsim" && i + 1 < argc) {
      ::setenv("KESHSIM", argv[++i], 1);
    } else {
      std::fprintf(stderr, "keshsim_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  vrl::bench::BenchFolder folder("keshsim-bench");
  if (folder.path.empty()) return 1;
  const Cpus cpus = vrl::bench::ChooseCpus();
  std::string error;
  // The reference server forks: before any thread of this process.
  const pid_t ref_pid = vrl::bench::ReferenceServer::Spawn({kRefIp}, &error);
  if (ref_pid < 0) {
    std::fprintf(stderr, "keshsim_bench: %s\n", error.c_str());
    return 1;
  }
  vrl::bench::PinProcess(ref_pid, cpus.servers);
  // `http_sim` stays unstarted with --no-http. Each simulator gets its own data directory, so a
  // database sent to one does not land in the other's.
  vrl::testing::SimProcess sim, http_sim;
  if (!sim.Start(Plant(kSimIp),
                 {"--log-level", "warn", "--no-bus", "--data-dir", folder.path + "/data"},
                 &error)) {
    std::fprintf(stderr, "keshsim_bench: %s\n", error.c_str());
    return 1;
  }
  vrl::bench::PinProcess(sim.pid(), cpus.servers);
  uint16_t web_port = 0;
  std::string token;
  if (http) {
    // Port 0 lets the system pick a free port, so the real one, and the token, have to be read
    // from the simulator's output.
    if (!http_sim.Start(
            Plant(kHttpSimIp),
            {"--log-level", "warn", "--no-bus", "--data-dir", folder.path + "/data-http", "--http",
             "127.0.0.1:0", "--http-token-file", folder.path + "/http.token"},
            &error) ||
        !WebOf(http_sim.Stdout(), &web_port, &token)) {
      std::fprintf(stderr, "keshsim_bench: keshsim --http: %s\n", error.c_str());
      return 1;
    }
    vrl::bench::PinProcess(http_sim.pid(), cpus.servers);
  }
  vrl::bench::PinThread(0, cpus.clients);

  const Target ref{"reference", kRefIp, ref_pid};
  std::vector<Target> targets = {{"keshsim", kSimIp, sim.pid()}};
  if (http) {
    targets.push_back({"keshsim --http", kHttpSimIp, http_sim.pid()});
    // The same process and address as the row above; only the name differs, and that is what turns
    // the event reader on.
    targets.push_back({"keshsim --http, 1 event reader", kHttpSimIp, http_sim.pid()});
  }
  int failures = 0;
  std::printf(
      "keshsim against the bare reference server: status requests (connect, request, "
      "answer, close); %d pairs of %d requests; %s\n",
      pairs, requests, cpus.Describe().c_str());
  std::printf("%-8s %-32s %-36s %-36s %s\n", "clients", "server", "rate / reference",
              "CPU per request / reference", "reference");
  for (const int clients : client_counts) {
    for (const Target& t : targets) {
      // Made for every target but connected only for the reader row. Its destructor ends the
      // stream when this target is done, so the next target is measured without it.
      EventReader reader(web_port, token);
      const bool with_reader = t.name.find("reader") != std::string::npos;
      if (with_reader && !reader.Start(cpus)) {
        std::fprintf(stderr, "keshsim_bench: the event stream did not open\n");
        return 1;
      }
      // The results of both warm-ups are dropped, failures included.
      RunClients(t.ip, 200, clients, cpus);  // warm-up
      RunClients(ref.ip, 200, clients, cpus);
      std::vector<double> rate, cpu;
      double ref_rate = 0, ref_cpu_us = 0;
      for (int p = 0; p < pairs; ++p) {
        // Index 0 is the reference and index 1 the server under test, whichever of them ran first.
        double sec[2], cpu_s[2];
        for (int k = 0; k < 2; ++k) {
          // In even pairs the reference goes first, in odd pairs the tested server: p=0, k=0 gives
          // false, and p=1, k=0 gives true.
          const bool test_side = (p % 2 == 0) == (k == 1);
          const Target& side = test_side ? t : ref;
          // The run time of a process only grows, so the difference around the load is what this
          // load cost, plus anything else the server did meanwhile.
          const double c0 = vrl::bench::ProcessRunSeconds(side.pid);
          Load l = RunClients(side.ip, requests, clients, cpus);
          cpu_s[test_side] = vrl::bench::ProcessRunSeconds(side.pid) - c0;
          sec[test_side] = l.seconds;
          failures += l.failures;
        }
        // Both sides made the same number of requests, so the rate ratio is the inverse ratio of
        // the times: 0.30 s for the reference and 0.40 s for the target give 0.75.
        rate.push_back(sec[0] / sec[1]);
        // If no CPU time was measured for the reference, the ratio is entered as 0 to avoid a
        // division by zero.
        cpu.push_back(cpu_s[0] > 0 ? cpu_s[1] / cpu_s[0] : 0);
        // Adds this pair's share of the mean, so after the last pair both sums are averages over
        // all pairs.
        ref_rate += requests / sec[0] / pairs;
        ref_cpu_us += cpu_s[0] * 1e6 / requests / pairs;
      }
      const vrl::bench::Spread r = vrl::bench::SpreadOf(rate), c = vrl::bench::SpreadOf(cpu);
      char ref_text[64];
      std::snprintf(ref_text, sizeof ref_text, "%.0f req/s, %.1f us CPU/req", ref_rate, ref_cpu_us);
      std::printf("%-8d %-32s %-36s %-36s %s\n", clients, t.name.c_str(),
                  vrl::bench::ShowSpread(r).c_str(), vrl::bench::ShowSpread(c).c_str(), ref_text);
      if (t.name == "keshsim") {
        // A single client has the stricter rate goal, 0.95 against 0.9 for more clients.
        const double goal = clients == 1 ? 0.95 : 0.9;
        std::printf("%-8s goals: rate median >= %.2f: %s; CPU per request median <= 1.10: %s\n", "",
                    goal, r.median >= goal ? "met" : "MISSED", c.median <= 1.10 ? "met" : "MISSED");
      }
    }
  }

  if (db) {
    const std::string src = folder.path + "/db";
    ::mkdir(src.c_str(), 0755);
    if (!WriteRandomFile(src + "/SFDATA.L", 4u << 20) ||
        !WriteRandomFile(src + "/SFDATA.A", 4u << 20)) {
      std::fprintf(stderr, "keshsim_bench: cannot write the database files\n");
      return 1;
    }
    // A failed send is counted, but its time is still returned and enters the figures.
    auto send = [&](const char* ip) {
      const auto t0 = Clock::now();
      if (VRLKESHSendDB("PJT", "FCS0101", src.c_str(), ip, 1, 1) != 0) ++failures;
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Two files of 4 MiB expressed in decimal megabytes, about 8.39, so a send of 0.1 s shows as
    // 83.9 MB/s.
    const double mb = 8.0 * 1024 * 1024 / 1e6;
    std::printf("\nVRLKESHSendDB of 8 MB (SFDATA.L and SFDATA.A, 4 MiB each), %d pairs:\n",
                db_pairs);
    // Warms up the reference once for all targets; each target gets its own warm-up inside the
    // loop.
    send(ref.ip);
    for (const Target& t : targets) {
      EventReader reader(web_port, token);
      if (t.name.find("reader") != std::string::npos && !reader.Start(cpus)) return 1;
      send(t.ip);  // warm-up
      std::vector<double> ratio, ref_mbs, mbs;
      for (int p = 0; p < db_pairs; ++p) {
        double a, b;
        if (p % 2 == 0) {
          a = send(ref.ip);
          b = send(t.ip);
        } else {
          b = send(t.ip);
          a = send(ref.ip);
        }
        // Reference time over target time, so above 1 means the target was faster, as with the
        // request rates.
        ratio.push_back(a / b);
        ref_mbs.push_back(mb / a);
        mbs.push_back(mb / b);
      }
      std::printf("%-32s %7.1f MB/s (reference %7.1f MB/s); rate / reference %s\n", t.name.c_str(),
                  vrl::bench::SpreadOf(mbs).median, vrl::bench::SpreadOf(ref_mbs).median,
                  vrl::bench::ShowSpread(vrl::bench::SpreadOf(ratio)).c_str());
    }
  }
  // Called even when this simulator was never started.
  http_sim.Stop();
  sim.Stop();
  ::kill(ref_pid, SIGTERM);
  ::waitpid(ref_pid, nullptr, 0);
  if (failures) std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
