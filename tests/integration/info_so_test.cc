// The real shared library against a keshsim process over the substitute
// bus: the access-count listing and an error log, descriptors after each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/info_bus_dir.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

const char* kPlant = R"(
[[station]]
name = "FCS0307"
domain = 3
number = 7
ip = "127.50.3.1"

[station.memory]
[[station.memory.item]]
tag = "FIC100"
item = "PV"
index = [3, 0]
block = "BDSET-1L"
reads = 2147483648
writes = 1
read_errors = 2
write_errors = 3
[[station.memory.item]]
tag = "TAG45678901234567"
item = "X"
block = "B"
[[station.memory.program]]
name = "UCAPRG01"
[[station.memory.program.log]]
func = 0x500D
error = 0xE5F7
kind = 1
reason = 5
count = 2
time = -1
)";

TEST(InfoSo, ListingAndErrorLogFromKeshsim) {
  TestBusDir bus_dir;
  ASSERT_TRUE(bus_dir.ok());
  SimProcess sim;
  std::string error;
  // A tag of 17 bytes does not fit its field: keshsim refuses the plant.
  ASSERT_FALSE(sim.Start(kPlant, {}, &error));
  EXPECT_NE(error.find("'tag' is longer than 16 bytes"), std::string::npos) << error;

  std::string plant = kPlant;
  plant.replace(plant.find("TAG45678901234567"), 17, "TAG4567890123456");
  ASSERT_TRUE(sim.Start(plant, {}, &error)) << error;
  const int fds = OpenFdCount();

  int32_t count = 0;
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0307, &count), 0u);
  ASSERT_EQ(count, 2);
  char** row = nullptr;
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  const char* first[] = {"FIC100.PV[3]", "BDSET-1L", "-2147483648", "2", "1", "3", "2147483654"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(row[i], first[i]) << i;
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  EXPECT_STREQ(row[0], "TAG4567890123456.X");
  EXPECT_EQ(VRLGetKeshInf(&row), VRLERR_COMMON_NOMOREDATA);
  EXPECT_EQ(OpenFdCount(), fds + 2);  // the shared handle stays open, with its sending socket
  EXPECT_EQ(VRLCloseKeshInf(), 0u);
  EXPECT_EQ(OpenFdCount(), fds);

  int32_t entries = 0;
  char** cells = nullptr;
  ASSERT_EQ(VRLGetKeshErrorLog(0x0307, "UCAPRG01", &entries, &cells), 0u);
  ASSERT_EQ(entries, 1);
  const char* want[] = {"* UcaMeasTrk", "0xe5f7", "INIT", "AWAKEN", "2", "0xffffffff"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(cells[i], want[i]) << i;
  EXPECT_EQ(VRLGetKeshErrorLog(0x0307, "NOSUCH", &entries, &cells), 0xE5FFu);
  EXPECT_EQ(OpenFdCount(), fds);

  // Station 0 and 65 are refused before the bus.
  EXPECT_EQ(VRLOpenKeshInf(0, 0x0300, &count), 0xFFFFFFFFu);
  EXPECT_EQ(VRLOpenKeshInf(0, 0x0341, &count), 0xFFFFFFFFu);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace vrl::testing
