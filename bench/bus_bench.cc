// Bus round trips through the substitute driver between two processes, next
// to a minimal Unix datagram ping-pong in the same run.
//
//   bus_bench [rounds] [bytes]      defaults: 20000 round trips of 2060 bytes
//
// Driver: a child process attaches as station 1/1 and sends every message
// back to its sender (PyxRead, PyxSendTo); the parent writes (PyxWrite),
// waits (poll) and reads (PyxRead), as the library's answer loop does.
// Reference: the same shape with two bare datagram sockets (sendto, poll,
// recv). Prints mean, median and 99th percentile per round trip and the
// ratio of the means; the driver's extra work is the envelope, the checks of
// each datagram and its handle table.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    struct pollfd p{h, POLLIN, 0};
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

sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

std::vector<double> RunReference(const std::string& dir, int rounds, size_t bytes) {
  const sockaddr_un echo_addr = Addr(dir + "/echo"), ping_addr = Addr(dir + "/ping");
  unlink(echo_addr.sun_path);
  unlink(ping_addr.sun_path);
  int ready[2];
  if (pipe(ready) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    char ok = bind(s, reinterpret_cast<const sockaddr*>(&echo_addr), sizeof echo_addr) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1 || ok != 'y') _exit(1);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      sockaddr_un from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || (buf[0x1C] == 0xFF && buf[0x1D] == 0xFF)) break;
      sendto(s, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    _exit(0);
  }
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') return {};
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  bind(s, reinterpret_cast<const sockaddr*>(&ping_addr), sizeof ping_addr);
  std::vector<uint8_t> msg(bytes), in(4096);
  Fill(msg.data(), bytes, 0x0661);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const int warmup = std::min(1000, rounds / 10);
  for (int i = 0; i < rounds + warmup; ++i) {
    auto t0 = Clock::now();
    if (sendto(s, msg.data(), bytes, 0, reinterpret_cast<const sockaddr*>(&echo_addr),
               sizeof echo_addr) < 0)
      break;
    struct pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    if (recv(s, in.data(), in.size(), 0) <= 0) break;
    if (i >= warmup)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Fill(msg.data(), bytes, kQuit);
  sendto(s, msg.data(), bytes, 0, reinterpret_cast<const sockaddr*>(&echo_addr), sizeof echo_addr);
  close(s);
  int st;
  waitpid(child, &st, 0);
  close(ready[0]);
  close(ready[1]);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  size_t bytes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 2060;
  bytes = std::clamp<size_t>(bytes & ~size_t{1}, 32, 2060);

  char tmpl[] = "/tmp/bus-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  setenv("PYX_BUS_DIR", (dir + "/bus").c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  // Three alternating pairs, so that a drifting machine hits both alike.
  std::vector<double> drv, ref, ratios;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<double> d = RunDriver(rounds, bytes);
    std::vector<double> r = RunReference(dir, rounds, bytes);
    if (d.size() != static_cast<size_t>(rounds) || r.size() != static_cast<size_t>(rounds)) {
      std::fprintf(stderr, "bus_bench: a run ended early (%zu / %zu of %d)\n", d.size(),
                   r.size(), rounds);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return 1;
    }
    std::vector<double> dc = d, rc = r;
    ratios.push_back(Summarize(dc).mean_us / Summarize(rc).mean_us);
    drv.insert(drv.end(), d.begin(), d.end());
    ref.insert(ref.end(), r.begin(), r.end());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  Figures d = Summarize(drv), r = Summarize(ref);
  std::sort(ratios.begin(), ratios.end());
  std::printf("bus round trips between two processes: 3 x %d of %zu bytes\n", rounds, bytes);
  std::printf("  %-34s mean %7.2f us  p50 %7.2f us  p99 %7.2f us\n",
              "driver (PyxWrite, poll, PyxRead)", d.mean_us, d.p50_us, d.p99_us);
  std::printf("  %-34s mean %7.2f us  p50 %7.2f us  p99 %7.2f us\n",
              "reference (sendto, poll, recv)", r.mean_us, r.p50_us, r.p99_us);
  std::printf("  ratio driver / reference: mean %.2f, p50 %.2f; per pass %.2f %.2f %.2f\n",
              d.mean_us / r.mean_us, d.p50_us / r.p50_us, ratios[0], ratios[1], ratios[2]);
  return 0;
}
