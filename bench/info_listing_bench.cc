// Listing a station's access-count table of 10,000 records from keshsim over
// the substitute bus, through the real shared library: records per second,
// beside the round trip of one memory read (VRLOpenKeshInf makes two). Each
// record takes three reads (record, item, block), so three round trips bound
// a record.
//
//   info_listing_bench [--records N] [--keshsim PATH]
//
// Runs keshsim in the foreground with a plant of its own in a temporary
// folder, on the bus folder of that folder (PYX_BUS_DIR), and stops it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VRLKESHCtrl.h"
#include "bench/bench_folder.h"
#include "tests/integration/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  std::string keshsim = KESHSIM_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) records = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keshsim") == 0) keshsim = argv[i + 1];
  }
  ::setenv("KESHSIM", keshsim.c_str(), 1);
  vrl::bench::BenchFolder folder("info-bench");
  vrl::testing::SimProcess sim;
  std::string plant =
      "[[station]]\nname = \"FCS0101\"\ndomain = 1\nnumber = 1\nip = \"127.50.9.1\"\n"
      "[station.memory]\ngenerated_items = " +
      std::to_string(records) + "\n";
  if (folder.path.empty() || !sim.Start(plant, {"--log-level", "warn"})) {
    std::fprintf(stderr, "info_listing_bench: keshsim did not start (%s)\n", keshsim.c_str());
    return 1;
  }

  // Round trip of one memory read: an open is an object read and a header read.
  int32_t count = 0;
  if (VRLOpenKeshInf(0, 0x0101, &count) != 0) {
    std::fprintf(stderr, "info_listing_bench: VRLOpenKeshInf failed\n");
    return 1;
  }
  const int opens = 500;
  auto t0 = Clock::now();
  for (int i = 0; i < opens; ++i) VRLOpenKeshInf(0, 0x0101, &count);
  double read_us = Seconds(Clock::now() - t0) / (2.0 * opens) * 1e6;

  if (count != records) {
    std::fprintf(stderr, "info_listing_bench: the station has %d records, not %d\n", count,
                 records);
    return 1;
  }
  char** row = nullptr;
  int listed = 0;
  auto t1 = Clock::now();
  while (VRLGetKeshInf(&row) == 0) ++listed;
  double seconds = Seconds(Clock::now() - t1);
  VRLCloseKeshInf();
  if (listed != records) {
    std::fprintf(stderr, "info_listing_bench: listed %d of %d records\n", listed, records);
    return 1;
  }
  std::printf("memory read round trip: %.1f us (mean of %d)\n", read_us, 2 * opens);
  std::printf(
      "listed %d records in %.3f s: %.0f records/s (%.1f us per record, %.2f reads' worth)\n",
      listed, seconds, listed / seconds, seconds / listed * 1e6, seconds / listed * 1e6 / read_us);
  return 0;
}
