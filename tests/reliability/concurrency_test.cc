// Concurrency and load against the simulator over loopback. 64 threads each
// drive their own station through the TCP exports for a fixed number of
// rounds: every result right, nothing crossed between stations. The
// simulator holds 1,000 idle connections and 50 clients stalled inside a
// frame, and still answers a fresh client. Also built with ThreadSanitizer
// (label "tsan"). Addresses 127.81.0.x and 127.81.1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VRLKESHCtrl.h"
#include "frame/log_service.h"
#include "testing/fake_platform.h"
#include "tests/integration/sim_fixture.h"
#include "wire/mng_frame.h"

namespace vrl::testing {
namespace {

constexpr int kThreads = 64;
constexpr int kRounds = 6;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Concurrency, SixtyFourThreadsEachDriveTheirOwnStation) {
  TempDir data, src, logs;
  ::setenv("VRL_LOG_DIR", logs.path().c_str(), 1);
  std::vector<sim::StationConfig> stations;
  for (int i = 0; i < kThreads; ++i) {
    sim::StationConfig c = TestStation("127.81.0." + std::to_string(i + 1),
                                       Format("FCS%04d", i + 1), 1 + i / 32, 1 + i % 32);
    stations.push_back(c);
    // Each thread's own program, with bytes that name it.
    src.Write(Format("t%d/Release/P%d.dll", i, i),
              std::string(3000 + i, static_cast<char>('A' + i % 26)) + Format("thread %d", i));
  }
  sim::SimulatorOptions options;
  options.data_dir = data.path();
  options.log_level = sim::LogLevel::kWarn;
  InProcessSim sim(PlantOf(stations), options);

  std::atomic<int> wrong{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const sim::StationConfig& c = stations[i];
      const char* ip = c.ip.c_str();
      const uint32_t d = c.domain, n = c.number;
      auto fail = [&](const std::string& what) {
        ++wrong;
        if (errors[i].empty()) errors[i] = what;
      };
      for (int r = 0; r < kRounds; ++r) {
        // A status of this station's own, read back.
        const uint16_t mine = static_cast<uint16_t>(1 + (i + r) % 10);
        if (VRLKESHSetKESHMngStatus(ip, mine) != 0) fail("set status");
        uint16_t got = 0;
        if (VRLGetKESHMngStatus(c.project.c_str(), c.name.c_str(), ip, d, n, &got) != 0 ||
            got != mine) {
          fail(Format("status %d, wanted %d", got, mine));
        }
        uint32_t word = 0;
        if (VRLGetKESHMngStatus1("", "", ip, 0, 0, &word) != 0 || (word & 0xFFFF) != mine) {
          fail("status word");
        }
        if (VRLStopKESHbySocket(c.project.c_str(), c.name.c_str(), ip, d, n) != 0) fail("stop");
        if (VRLStopKESHbySocket(c.project.c_str(), c.name.c_str(), ip, d, n) != 2) {
          fail("second stop must find it stopped");
        }
        if (VRLStartKESHbySocket(c.project.c_str(), c.name.c_str(), ip, d, n) != 0) fail("start");
        const std::string prog = Format("P%d", i);
        if (VRLKESHSendUCA(c.project.c_str(), c.name.c_str(), prog.c_str(),
                           src.Path(Format("t%d", i)).c_str(), ip, d, n) != 0) {
          fail("send UCA");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
  EXPECT_EQ(wrong.load(), 0);
  // Each station holds exactly its own thread's file, and is left as the
  // last round put it (offline load ends in sleep, 3), running.
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const std::string stored =
        ReadAll(data.path() + "/PJT/" + stations[i].name + "/uca/" + Format("P%d.DLL", i));
    EXPECT_EQ(stored, ReadAll(src.Path(Format("t%d/Release/P%d.dll", i, i))));
    std::lock_guard<std::mutex> lock(sim.station(i).state().mu);
    EXPECT_EQ(sim.station(i).state().mng_status, 3);
    EXPECT_TRUE(sim.station(i).state().running);
  }
}

int Connect(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mng::kMngPort);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Load, IdleAndStalledClientsDoNotHoldUpAFreshOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
  const rlimit old = lim;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const char* ip = "127.81.1.1";
  TempDir logs;
  ::setenv("VRL_LOG_DIR", logs.path().c_str(), 1);
  {
    sim::SimulatorOptions options;
    options.log_level = sim::LogLevel::kWarn;
    InProcessSim sim(PlantOf({TestStation(ip)}), options);
    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
      int fd = Connect(ip);
      ASSERT_GE(fd, 0) << i;
      clients.push_back(fd);
    }
    // 50 that send a header announcing a parameter, and then nothing.
    uint8_t header[mng::kMngHeaderSize];
    mng::EncodeHeader(mng::RequestHeader(ip, mng::kCmdGetMngStatus, 18), header);
    for (int i = 0; i < 50; ++i) {
      int fd = Connect(ip);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof header));
      clients.push_back(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return sim.sim().MngConnectionCount() == 1050; }, 10000))
        << sim.sim().MngConnectionCount();
    // A fresh client is answered as ever. (The time it takes is measured by
    // bench/plant_poll; here it only must come.)
    for (int i = 0; i < 20; ++i) {
      uint16_t status = 0;
      EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip, 1, 1, &status), 0u);
      EXPECT_EQ(status, 4);
    }
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(sim.WaitIdle(10000));
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace vrl::testing
