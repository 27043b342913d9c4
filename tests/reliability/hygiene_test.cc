// Descriptor and signal hygiene of the exports on the real host (POSIX
// platform, the substitute bus driver, the sibling log service): they work
// when the host process already holds more than 1,024 descriptors, every
// descriptor they open is close-on-exec, a station that resets the
// connection raises no SIGPIPE, and a storm of signals at the calling thread
// neither ends a wait early nor stretches it. Addresses 127.80.1.x.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VRLKESHCtrl.h"
#include "frame/bus_driver.h"
#include "mngchannel/mng_status.h"
#include "testing/bus_test_station.h"
#include "testing/fake_platform.h"
#include "tests/reliability/export_cases.h"
#include "tests/reliability/raw_station.h"
#include "wire/bus_message.h"

namespace vrl::reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Descriptors above 2 that would survive an exec.
std::set<int> InheritableFds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  ::closedir(d);
  return out;
}

std::string Describe(const std::set<int>& fds) {
  std::string out;
  for (int fd : fds) {
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '?';
    out += std::to_string(fd) + " " + target + "; ";
  }
  return out;
}

RawReply AnswerLikeAStation(const mng::MngFrameHeader& h, const Bytes& param) {
  switch (h.u32Command) {
    case mng::kCmdGetMngStatus:
      return {StatusAnswer(0x00000004)};
    case mng::kCmdSetMngStatus:
      return {SetStatusAnswer(param.size() >= 2 ? GetU16LE(param.data()) : 0)};
    case mng::kCmdSetStationStatus:
      return {StationAnswer(0)};
    default:
      return {MngAnswer(h.u32Command, Bytes(), 1)};
  }
}

void StartStopStation(const BusTestStation::Request& r, BusTestStation::Reply& reply) {
  reply.Send(BusTestStation::StartStopAnswer(r, 0));
}

class Hygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PYX_BUS_DIR", bus_dir_.path().c_str(), 1);
    ::unsetenv("PYX_DEVICE");
    ::setenv("VRL_LOG_DIR", log_dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("PYX_BUS_DIR"); }

  // The calls that go to a station, each expected to succeed.
  struct Call {
    const char* name;
    std::function<uint32_t(const char* ip)> run;
  };
  static std::vector<Call> StationCalls() {
    return {
        {"VRLGetKESHMngStatus",
         [](const char* ip) {
           uint16_t s = 0;
           return VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &s);
         }},
        {"VRLGetKESHStatusAndKeyCode",
         [](const char* ip) {
           uint16_t s = 0, k = 0;
           return VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", ip, 1, 1, &s, &k);
         }},
        {"VRLKESHSetKESHMngStatus", [](const char* ip) { return VRLKESHSetKESHMngStatus(ip, 4); }},
        {"VRLStartKESHbySocket",
         [](const char* ip) { return VRLStartKESHbySocket("PJT", "FCS0101", ip, 1, 1); }},
        {"VRLAsyncStopKESHbySocket",
         [](const char* ip) { return VRLAsyncStopKESHbySocket("PJT", "FCS0101", ip, 1, 1); }},
        {"VRLStartKESH", [](const char* ip) { return VRLStartKESH("PJT", "FCS0101", ip, 1, 1); }},
        {"VRLStopKESH", [](const char* ip) { return VRLStopKESH("PJT", "FCS0101", ip, 1, 1); }},
        {"VRLAsyncStartKESH",
         [](const char* ip) { return VRLAsyncStartKESH("PJT", "FCS0101", ip, 1, 1); }},
    };
  }

  TempDir bus_dir_;
  TempDir log_dir_;
};

TEST_F(Hygiene, EveryExportWorksAboveDescriptor1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
  const rlimit old = lim;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  // Stations first: their own descriptors are below the filler.
  RawStation station("127.80.1.1", AnswerLikeAStation);
  BusTestStation bus_station(kRealBusDevice, 1, 1, StartStopStation);
  ASSERT_TRUE(bus_station.ok());
  TempDir files;
  files.MakeDir("dev/Prog/Release");
  fs::copy_file(std::string(VRL_CUSTOM_TESTDATA) + "/dll/basic32.dll",
                files.Path("dev/Prog/Release/Prog.dll"));
  files.Write("dev/Prog/main.c", "int main(void) { return 0; }\n");
  files.MakeDir("project");

  // Every number up to 1100 taken: whatever the library opens now is above.
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
    if (fd >= 1100) break;
  }
  for (const Call& c : StationCalls()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run("127.80.1.1"), 0u);
  }
  char path[260];
  VRLFindData find{};
  EXPECT_EQ(CheckCustomProg(files.Path("dev/Prog").c_str(), "Prog", path, &find), 0u);
  char version[16], comment[80];
  uint32_t size = 0;
  VRLFileTime t{};
  EXPECT_EQ(VRLKESHGetCustomInfo(nullptr, nullptr, files.Path("dev/Prog").c_str(), "Prog", version,
                                 comment, &size, &t),
            0u);
  EXPECT_EQ(size, fs::file_size(files.Path("dev/Prog/Release/Prog.dll")));
  EXPECT_EQ(VRLKESHEntryCustom(nullptr, nullptr, files.Path("dev/Prog").c_str(), "Prog",
                               files.Path("project").c_str()),
            0u);
  EXPECT_TRUE(fs::exists(files.Path("project/Prog/main.c")));
  EXPECT_EQ(MakeDirectory(files.Path("x/y/z").c_str(), 1), 0u);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(Hygiene, EveryDescriptorOpenedDuringACallIsCloseOnExec) {
  const std::set<int> before = InheritableFds();
  std::mutex mu;
  std::set<int> seen;  // inheritable descriptors seen while a call waited
  auto look = [&] {
    std::set<int> now = InheritableFds();
    std::lock_guard<std::mutex> lock(mu);
    for (int fd : now) {
      if (!before.count(fd)) seen.insert(fd);
    }
  };
  RawStation station("127.80.1.2", [&](const mng::MngFrameHeader& h, const Bytes& p) {
    look();  // the caller is blocked in its receive: its socket is open now
    return AnswerLikeAStation(h, p);
  });
  BusTestStation bus_station(kRealBusDevice, 1, 1,
                             [&](const BusTestStation::Request& r, BusTestStation::Reply& reply) {
                               look();
                               StartStopStation(r, reply);
                             });
  ASSERT_TRUE(bus_station.ok());
  for (const Call& c : StationCalls()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run("127.80.1.2"), 0u);
  }
  EXPECT_GT(station.requests(), 3);
  EXPECT_GE(bus_station.RequestCount(), 2u);
  // Files of the platform, and what stays open after the calls (the log
  // service's own files).
  UniqueFd file;
  ASSERT_EQ(
      Platform::Default().OpenForRead(std::string(VRL_CUSTOM_TESTDATA) + "/dll/basic32.dll", &file),
      0u);
  look();
  file.reset();
  look();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(seen.empty()) << "inheritable: " << Describe(seen);
}

TEST_F(Hygiene, ResettingStationRaisesNoSigpipe) {
  // The default disposition: a send without MSG_NOSIGNAL to a reset peer
  // would end this process.
  struct sigaction dfl = {};
  struct sigaction old = {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  std::atomic<int> mode{0};  // 0: reset on accept, 1: reset after the request
  RawStation station(
      "127.80.1.3",
      [&](const mng::MngFrameHeader&, const Bytes&) {
        RawReply r;
        r.reset = true;
        return r;
      },
      [&] { return mode == 0; });
  const std::set<uint32_t> channel = {VRLERR_KESHCTRL_CONNECT, VRLERR_KESHCTRL_SOCKET};
  for (int round = 0; round < 40; ++round) {
    mode = round % 2;
    for (const Call& c : StationCalls()) {
      if (std::string(c.name).find("bySocket") == std::string::npos &&
          std::string(c.name).find("Mng") == std::string::npos) {
        continue;  // the bus calls do not go to this station
      }
      uint32_t rc = c.run("127.80.1.3");
      if (std::string(c.name) == "VRLAsyncStopKESHbySocket") {
        // Sends only: either both sends went out before the reset, or one failed.
        EXPECT_TRUE(rc == 0 || channel.count(rc)) << c.name << std::hex << rc;
      } else {
        EXPECT_TRUE(channel.count(rc)) << c.name << " 0x" << std::hex << rc;
      }
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

void NoOp(int) {}

// Sends SIGUSR1 to `target` every 200 us until stopped.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) : target_(target) {
    thread_ = std::thread([this] {
      while (!stop_) {
        ::pthread_kill(target_, SIGUSR1);
        ++sent_;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST_F(Hygiene, SignalStormNeitherEndsNorStretchesAWait) {
  struct sigaction sa = {};
  struct sigaction old = {};
  sa.sa_handler = NoOp;  // no SA_RESTART: every blocking call sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  static constexpr int kLateMs = 300;
  RawStation station("127.80.1.4", [](const mng::MngFrameHeader& h, const Bytes& p) {
    RawReply r = AnswerLikeAStation(h, p);
    r.delay_ms = kLateMs;
    return r;
  });
  BusTestStation bus_station(kRealBusDevice, 1, 1,
                             [](const BusTestStation::Request& r, BusTestStation::Reply& reply) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
                               StartStopStation(r, reply);
                             });
  ASSERT_TRUE(bus_station.ok());
  const std::set<std::string> answered = {"VRLGetKESHMngStatus", "VRLKESHSetKESHMngStatus",
                                          "VRLStartKESHbySocket", "VRLStartKESH"};
  for (const Call& c : StationCalls()) {
    if (!answered.count(c.name)) continue;
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    uint32_t rc;
    int sent;
    {
      SignalStorm storm(::pthread_self());
      rc = c.run("127.80.1.4");
      sent = storm.sent();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(rc, 0u);
    EXPECT_GE(ms, kLateMs) << "the answer came after " << kLateMs << " ms";
    EXPECT_LT(ms, kLateMs + 700) << "resumed waits must not add up";
    EXPECT_GT(sent, 100);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace vrl::reliability
