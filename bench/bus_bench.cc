// Bus round trips through the substitute driver between two processes, next
// to the floor of that hop in the same run: a bare connected datagram socket
// pair between two processes.
//
//   bus_bench [rounds] [bytes] [pairs] [cpu]
//             defaults: 5000 round trips of 2060 bytes, 20 pairs, the last CPU
//
// Driver: a child process attaches as station 1/1 and sends every message
// back to its sender (PyxRead, PyxSendTo); the parent writes (PyxWrite),
// waits (poll) and reads (PyxRead), as the library's answer loop does.
// Reference: the same shape on a socketpair (send, poll, recv). Both run in
// alternating pairs, once with both ends pinned to one CPU and once not;
// each mode prints p50, p99, mean and round trips per second side by side and
// the driver's throughput as a share of the reference's. The driver's extra
// work is the envelope, the check of every datagram's sender and its handle
// table.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PyxNthmi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kQuit = 0xFFFF;

struct Figures {
  double mean_us, p50_us, p99_us;
};

Figures Summarize(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / static_cast<double>(us.size()), us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Fill(uint8_t* m, size_t n, uint16_t code) {
  std::memset(m, 0, n);
  m[0x0C] = 1;  // station 1
  m[0x0D] = 1;  // domain 1
  m[0x1C] = static_cast<uint8_t>(code);
  m[0x1D] = static_cast<uint8_t>(code >> 8);
  const uint16_t apwl = static_cast<uint16_t>((n - 32) / 2);
  m[0x1E] = static_cast<uint8_t>(apwl);
  m[0x1F] = static_cast<uint8_t>(apwl >> 8);
}

[[noreturn]] void DriverStation(int ready) {
  int32_t h = -1;
  char ok = PyxOpenStation(&h, "/dev/mq00", 1, 1, PYX_MODE_WAIT) == 0 ? 'y' : 'n';
  if (write(ready, &ok, 1) != 1 || ok != 'y') _exit(1);
  std::array<uint8_t, PYX_RECV_SIZE> in;
  for (;;) {
    int n = PyxRead(h, in.data(), PYX_RECV_SIZE);
    if (n < 0) _exit(2);
    if (n == 0) continue;
    uint32_t kind, from, len;
    std::memcpy(&kind, &in[0], 4);
    std::memcpy(&from, &in[4], 4);
    std::memcpy(&len, &in[2068], 4);
    if (kind != PYX_RECV_MESSAGE) continue;
    if (in[8 + 0x1C] == 0xFF && in[8 + 0x1D] == 0xFF) break;
    PyxSendTo(h, from, PYX_RECV_MESSAGE, &in[8], static_cast<int32_t>(len));
  }
  PyxClose(h);
  _exit(0);
}

std::vector<double> RunDriver(int rounds, size_t bytes) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  pid_t child = fork();
  if (child == 0) DriverStation(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    std::fprintf(stderr, "station did not attach\n");
    return {};
  }
  int32_t h = -1;
  if (PyxOpen(&h, "/dev/mq00", 0) != 0) return {};
  std::vector<uint8_t> msg(bytes);
  Fill(msg.data(), bytes, 0x0661);
  std::array<uint8_t, PYX_RECV_SIZE> in;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const int warmup = std::min(1000, rounds / 10);
  for (int i = 0; i < rounds + warmup; ++i) {
    auto t0 = Clock::now();
    if (PyxWrite(h, msg.data(), static_cast<int32_t>(bytes)) < 0) break;
    pollfd p{h, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || p.revents != POLLIN) break;
    if (PyxRead(h, in.data(), PYX_RECV_SIZE) != PYX_RECV_SIZE) break;
    if (i >= warmup)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Fill(msg.data(), bytes, kQuit);
  PyxWrite(h, msg.data(), static_cast<int32_t>(bytes));
  PyxClose(h);
  int st;
  waitpid(child, &st, 0);
  close(ready[0]);
  close(ready[1]);
  return us;
}

// The floor: a connected datagram socket pair between the same two
// processes, no envelope, no checks, no lookups.
std::vector<double> RunReference(int rounds, size_t bytes) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
      if (n <= 0 || (buf[0x1C] == 0xFF && buf[0x1D] == 0xFF)) break;
      send(sv[1], buf.data(), static_cast<size_t>(n), 0);
    }
    _exit(0);
  }
  close(sv[1]);
  const int s = sv[0];
  std::vector<uint8_t> msg(bytes), in(4096);
  Fill(msg.data(), bytes, 0x0661);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const int warmup = std::min(1000, rounds / 10);
  for (int i = 0; i < rounds + warmup; ++i) {
    auto t0 = Clock::now();
    if (send(s, msg.data(), bytes, 0) < 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    if (recv(s, in.data(), in.size(), 0) <= 0) break;
    if (i >= warmup)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Fill(msg.data(), bytes, kQuit);
  send(s, msg.data(), bytes, 0);
  close(s);
  int st;
  waitpid(child, &st, 0);
  return us;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs driver and reference in alternating pairs (which goes first
// alternates too), so that a drifting machine hits both alike. False when a
// run ended early.
bool RunMode(const char* title, int pairs, int rounds, size_t bytes) {
  std::vector<double> drv, ref, ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<double> d, r;
    if (pair % 2 == 0) {
      d = RunDriver(rounds, bytes);
      r = RunReference(rounds, bytes);
    } else {
      r = RunReference(rounds, bytes);
      d = RunDriver(rounds, bytes);
    }
    if (d.size() != static_cast<size_t>(rounds) || r.size() != static_cast<size_t>(rounds)) {
      std::fprintf(stderr, "bus_bench: a run ended early (%zu / %zu of %d)\n", d.size(), r.size(),
                   rounds);
      return false;
    }
    std::vector<double> dc = d, rc = r;
    ratios.push_back(Summarize(rc).mean_us / Summarize(dc).mean_us);
    drv.insert(drv.end(), d.begin(), d.end());
    ref.insert(ref.end(), r.begin(), r.end());
  }
  const Figures d = Summarize(drv), r = Summarize(ref);
  std::sort(ratios.begin(), ratios.end());
  std::printf("  %s\n", title);
  std::printf("    %-44s p50 %7.2f us  p99 %7.2f us  mean %7.2f us  %7.0f round trips/s\n",
              "driver (PyxWrite, poll, PyxRead)", d.p50_us, d.p99_us, d.mean_us, 1e6 / d.mean_us);
  std::printf("    %-44s p50 %7.2f us  p99 %7.2f us  mean %7.2f us  %7.0f round trips/s\n",
              "reference (connected pair: send, poll, recv)", r.p50_us, r.p99_us, r.mean_us,
              1e6 / r.mean_us);
  std::printf(
      "    driver / reference: throughput %.2fx (pairs: median %.2f, %.2f..%.2f), "
      "p50 %.2fx, p99 %.2fx\n",
      r.mean_us / d.mean_us, Median(ratios), ratios.front(), ratios.back(), d.p50_us / r.p50_us,
      d.p99_us / r.p99_us);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  size_t bytes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 2060;
  bytes = std::clamp<size_t>(bytes & ~size_t{1}, 32, 2060);
  const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

  char tmpl[] = "/tmp/bus-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  setenv("PYX_BUS_DIR", (dir + "/bus").c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  // Pinned mode: both processes on one CPU (the children inherit the mask),
  // the last one this process may use, or argv[4]. A round trip is then two
  // switches on that CPU and no cross-CPU wake-up, so the figures show the
  // driver's own work; unpinned shows what a host sees.
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
  int cpu = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpu = c;
  if (argc > 4) cpu = std::atoi(argv[4]);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "bus round trips between two processes: %zu bytes, %d alternating pairs of %d "
      "(load average %.2f)\n",
      bytes, pairs, rounds, load[0]);
  char title[64];
  std::snprintf(title, sizeof title, "both ends pinned to CPU %d", cpu);
  bool ok = sched_setaffinity(0, sizeof one, &one) == 0 && RunMode(title, pairs, rounds, bytes);
  ok = ok && sched_setaffinity(0, sizeof all, &all) == 0 &&
       RunMode("not pinned", pairs, rounds, bytes);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
