// keshsim at its descriptor limit: a process whose soft limit is lowered
// under it while clients keep connecting must not spin on its listener nor
// flood its log, must go on answering the clients it holds, and must take a
// waiting client once a descriptor is free again.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wire/bytes.h"
#include "platform/platform.h"
#include "mngchannel/mng_frame.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

constexpr const char* kIp = "127.20.9.1";
constexpr const char* kIpB = "127.20.9.2";  // a second station, whose listener waits too

// Descriptor numbers below `limit` that `pid` has free: what it can still
// open under a soft limit of `limit` (it may hold inherited ones above).
int FreeBelow(pid_t pid, int limit) {
  int used = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++used;
  }
  ::closedir(d);
  return limit - used;
}

// User and system CPU time of `pid` in seconds.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

UniqueFd Connect(const char* ip = kIp) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mng::kMngPort);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  // On loopback the handshake completes in the listen queue, accepted or not.
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool SendStatusRequest(int fd) {
  uint8_t frame[mng::kMngHeaderSize + 18] = {};
  mng::EncodeHeader(mng::RequestHeader(kIp, mng::kCmdGetMngStatus, 18), frame);
  return ::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
}

// True when a whole status answer arrives within `ms`.
bool StatusAnswered(int fd, int ms) {
  uint8_t buf[mng::kMngHeaderSize + 18];
  size_t have = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (have < sizeof buf) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  mng::MngFrameHeader h;
  return mng::DecodeHeader(buf, have, &h) && h.u32Mark == mng::kMngMark &&
         h.u32Command == mng::kCmdGetMngStatus && h.u32ParamSize == 18;
}

TEST(KeshsimDescriptorLimit, PausesAcceptingWithoutSpinningAndServesOnceFree) {
  char dir[] = "/tmp/keshsim-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("PYX_BUS_DIR", (std::string(dir) + "/bus").c_str(), 1);
  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(std::string("[[station]]\nname = \"A\"\nip = \"") + kIp +
                            "\"\n[[station]]\nname = \"B\"\nip = \"" + kIpB + "\"\nnumber = 2\n",
                        {}, &error))
      << error;
  const pid_t pid = sim.pid();
  constexpr int kLimit = 64;
  const int accepted = FreeBelow(pid, kLimit);
  ASSERT_GT(accepted, 8);
  rlimit rl{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &rl), 0);
  ASSERT_GE(rl.rlim_max, static_cast<rlim_t>(kLimit));
  rl.rlim_cur = kLimit;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr), 0);

  // More clients than it can hold: the rest wait in the listen queue.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < accepted + 30; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back().valid()) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return FreeBelow(pid, kLimit) == 0; }, 5000))
      << FreeBelow(pid, kLimit) << " descriptors free";
  UniqueFd fresh = Connect();
  ASSERT_TRUE(fresh.valid());
  ASSERT_TRUE(SendStatusRequest(fresh.get()));
  UniqueFd fresh_b = Connect(kIpB);  // its listener is reported while accepting is paused
  ASSERT_TRUE(fresh_b.valid());
  ASSERT_TRUE(SendStatusRequest(fresh_b.get()));

  // At the limit it idles: well below a tenth of a CPU, one warning.
  const double cpu0 = CpuSecondsOf(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSecondsOf(pid) - cpu0;
  EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of CPU in " << wall << " s";
  const std::string log = sim.Stderr();
  // One line in each 10 s; a slow machine may just have begun a second.
  EXPECT_GE(CountLines(log, "accept:"), 1u);
  EXPECT_LE(CountLines(log, "accept:"), 2u) << log.substr(0, 2000);
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log.substr(0, 2000);

  // A client it holds is answered as ever.
  ASSERT_TRUE(SendStatusRequest(clients[0].get()));
  EXPECT_TRUE(StatusAnswered(clients[0].get(), 5000));
  EXPECT_FALSE(StatusAnswered(fresh.get(), 0));

  // The queued ones give up, one held connection ends: the freed descriptor
  // goes through the queue to a fresh request at once, not on a retry. The
  // two stations' listeners take turns at the limit: one of the two waiting
  // clients is answered now, the other once one more descriptor is free.
  const auto freed = std::chrono::steady_clock::now();
  clients.resize(static_cast<size_t>(accepted));
  clients.erase(clients.begin() + 1);
  int first = -1;
  for (int round = 0; round < 250 && first < 0; ++round) {
    if (StatusAnswered(fresh.get(), 10)) first = 0;
    if (first < 0 && StatusAnswered(fresh_b.get(), 10)) first = 1;
  }
  ASSERT_GE(first, 0) << "neither waiting client was answered";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - freed)
                      .count();
  EXPECT_LT(ms, 1000) << "answered " << ms << " ms after a descriptor was freed";
  std::printf("fresh status request answered %lld ms after a descriptor was freed\n",
              static_cast<long long>(ms));
  EXPECT_LE(CountLines(sim.Stderr(), "accept:"), 2u) << sim.Stderr().substr(0, 2000);
  UniqueFd& other = first == 0 ? fresh_b : fresh;
  EXPECT_FALSE(StatusAnswered(other.get(), 0));
  clients.erase(clients.begin() + 1);
  EXPECT_TRUE(StatusAnswered(other.get(), 5000));

  clients.clear();
  fresh.reset();
  fresh_b.reset();
  sim.Stop();
  std::string rm = std::string("rm -rf '") + dir + "'";
  [[maybe_unused]] int rc = std::system(rm.c_str());
}

}  // namespace
}  // namespace vrl::testing
