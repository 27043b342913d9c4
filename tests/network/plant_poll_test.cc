// A plant behind a slow link: 64 stations 20 ms away, each polled by its own
// thread of the host. Every call waits on its own socket, so the plant is
// read in about the time one thread needs for its station (two round trips
// a read: the connection and the exchange), not in 64 times that.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/lab_test.h"

namespace vrl::nettest {
namespace {

constexpr int kStations = 64;
constexpr int kRounds = 3;

TEST_F(LabTest, SixtyFourStationsBehindASlowLinkAreReadInParallel) {
  const LinkShape shape{10, 1, 0};
  ASSERT_NO_FATAL_FAILURE(Build(kStations, shape));

  // One read alone, for the scale.
  Clock::time_point t = Clock::now();
  ASSERT_EQ(MngStatus(kStations - 1), 4);
  const double one_read_s = SecondsSince(t);

  std::vector<double> thread_s(kStations, 0);
  std::atomic<int> failures{0};
  std::latch ready(kStations + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      NetLab::InHost in(*lab_);
      const std::string name = StationName(i), ip = NetLab::StationIp(i);
      ready.arrive_and_wait();
      Clock::time_point start = Clock::now();
      for (int r = 0; r < kRounds; ++r) {
        uint16_t status = 0;
        if (!in.ok() ||
            VRLGetKESHMngStatus(kProject, name.c_str(), ip.c_str(), 1, static_cast<uint32_t>(i + 1),
                                &status) != 0 ||
            status != 4) {
          ++failures;
        }
      }
      thread_s[i] = SecondsSince(start);
    });
  }
  ready.arrive_and_wait();
  t = Clock::now();
  for (std::thread& th : threads) th.join();
  const double plant_s = SecondsSince(t);

  EXPECT_EQ(failures.load(), 0);
  const double slowest = *std::max_element(thread_s.begin(), thread_s.end());
  const double fastest = *std::min_element(thread_s.begin(), thread_s.end());
  // Two round trips a read, one read after another.
  const double serialised_s = kStations * kRounds * 2 * (2 * shape.delay_ms) / 1000;
  std::printf(
      "%d stations at %.0f ms, %d reads each from its own thread: the plant in %.3f s "
      "(threads %.3f..%.3f s; the first read alone %.1f ms; one after another at least %.2f s)\n",
      kStations, 2 * shape.delay_ms, kRounds, plant_s, fastest, slowest, one_read_s * 1e3,
      serialised_s);
  EXPECT_GE(fastest, kRounds * 2 * shape.MinRttMs() / 1000 * 0.95) << "the link is not slow";
  EXPECT_LT(plant_s, serialised_s / 8) << "the reads queued behind each other";
}

}  // namespace
}  // namespace vrl::nettest
