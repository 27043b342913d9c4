// The seven exports over their process-wide state, with the bus driver
// replaced by an in-process station.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VRLKESHCtrl.h"
#include "bus/code_text_table.h"
#include "bus/error_details.h"
#include "bus/uca_function_names.h"
#include "frame/call_frame.h"
#include "sim/plant/station_memory.h"
#include "testing/info_test_station.h"

namespace vrl::bus {
namespace {

// The numbers are chosen so the tests can check sums and hidden parts: 10 + 20 + 1 + 2 gives the
// total 33 of the first row, and the second item's first index of 0 hides its second index 5. The
// log entry's time of -1 prints as raw hex, so no test here depends on the time zone.
sim::MemoryDescription Station() {
  sim::MemoryDescription d;
  d.items.push_back({"FIC100", "PV", 3, 0, "BDSET-1L", 10, 20, 1, 2});
  d.items.push_back({"FIC100", "SV", 0, 5, "BDSET-1L", 1, 1, 0, 0});
  sim::CustomProgram p;
  p.name = "PROG1";
  p.log = {{0x9016, 0xE5F7, 2, 5, 1, -1}};
  d.programs.push_back(p);
  return d;
}

// The exports' handle and cursor outlive each test, so the fixture swaps in its driver and hands
// back a closed bus. memory_ must stay declared before bus_, which is built from its address.
class InfoExports : public ::testing::Test {
 protected:
  InfoExports() : memory_(Station()), bus_(&memory_) {
    SetDefaultServicesForTesting(nullptr, nullptr, &bus_.driver());
  }
  ~InfoExports() override {
    // Close while the test driver is still installed; after the next line the handle would go to
    // another driver.
    VRLCloseKeshInf();
    SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
  }
  sim::StationMemory memory_;
  InfoTestStation bus_;
};

TEST_F(InfoExports, ListingReopenedAfterClose) {
  int32_t count = -1;
  // An unsupported kind returns before any bus work, so count keeps its -1 and no device is
  // opened.
  EXPECT_EQ(VRLOpenKeshInf(1, 0x0101, &count), VRLERR_COMMON_NOTSUPPORTED);
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(bus_.driver().Opens().empty());

  ASSERT_EQ(VRLOpenKeshInf(0, 0x0101, &count), 0u);
  EXPECT_EQ(count, 2);
  char** row = nullptr;
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "FIC100.PV[3]");
  EXPECT_STREQ(row[6], "33");
  char** first = row;

  // Closing keeps the cursor; the next read opens the device again and
  // numbers its requests from 1.
  EXPECT_EQ(VRLCloseKeshInf(), 0u);
  const size_t before = bus_.written().size();
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  EXPECT_EQ(row, first);  // the same static row, overwritten
  EXPECT_STREQ(row[0], "FIC100.SV");
  const std::vector<Bytes> written = bus_.written();
  ASSERT_EQ(written.size(), before + 3);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(GetU32LE(written[before + i].data()), i + 1);
  // Both records are used up. The export sets the row pointer even on failure, so the host finds
  // the error text in the first cell.
  EXPECT_EQ(VRLGetKeshInf(&row), VRLERR_COMMON_NOMOREDATA);
  EXPECT_STREQ(row[0], "*** ERR 0x20000118 ***");
}

TEST_F(InfoExports, DiagnosticsGoToStandardOutput) {
  bus_.answer_comm_error = 0x8E10;
  int32_t count = 5;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VRLOpenKeshInf(0, 0x0101, &count), 0x8E10u);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "communication error 0x8e10\n");
  // The failed open overwrote the 5 with 0.
  EXPECT_EQ(count, 0);
  // Station 0 fails before the bus; -1 comes back as the result.
  EXPECT_EQ(VRLOpenKeshInf(0, 0x0100, &count), 0xFFFFFFFFu);
}

TEST_F(InfoExports, ErrorLogLeavesTheBusClosedAndTheCursorAlone) {
  int32_t count = 0;
  // This open leaves the shared bus open, so the zero handles checked below show that the
  // error-log call closed it.
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0101, &count), 0u);
  int32_t entries = 0;
  char** cells = nullptr;
  ASSERT_EQ(VRLGetKeshErrorLog(0x0101, "PROG1", &entries, &cells), 0u);
  ASSERT_EQ(entries, 1);
  EXPECT_STREQ(cells[0], "UcaCtrlHandler");
  EXPECT_STREQ(cells[1], "0xe5f7");
  EXPECT_STREQ(cells[2], "FINISH");
  EXPECT_STREQ(cells[3], "SLEEP");
  EXPECT_STREQ(cells[5], "0xffffffff");
  EXPECT_EQ(bus_.driver().OpenHandles(), 0u);
  char** row = nullptr;
  // The cursor still stands at the first record, and the read opens the bus again.
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  EXPECT_STREQ(row[0], "FIC100.PV[3]");

  // Marker values show that a failed lookup writes neither output.
  entries = 77;
  cells = nullptr;
  EXPECT_EQ(VRLGetKeshErrorLog(0x0101, "NOSUCH", &entries, &cells), 0xE5FFu);
  EXPECT_EQ(entries, 77);
  EXPECT_EQ(cells, nullptr);
  EXPECT_EQ(bus_.driver().OpenHandles(), 0u);
}

TEST_F(InfoExports, TablesAndTitles) {
  int32_t* ids = nullptr;
  char** names = nullptr;
  int32_t count = 0;
  EXPECT_EQ(VRLGetKeshInfOption(&ids, &names, &count), 0u);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(names[1], "KESH User Custom Block Error Log");
  char** titles = nullptr;
  int32_t* kinds = nullptr;
  EXPECT_EQ(VRLGetKeshInfFieldTitle(1, &titles, &kinds, &count), 0u);
  EXPECT_EQ(count, 6);
  EXPECT_STREQ(titles[0], "funcName");
  // The title array holds an empty entry just past the six that are counted.
  EXPECT_STREQ(titles[6], "");
  EXPECT_EQ(VRLGetKeshInfFieldTitle(3, &titles, &kinds, &count), VRLERR_COMMON_NOTSUPPORTED);
}

TEST(InfoExportsDetails, SortsOnlyItsOwnTableAtFirstUse) {
  // Both tables are process-wide and may have been sorted by an earlier test, so their state is
  // reset first.
  UcaFunctionNameTable().ClearSortedForTesting();
  ErrorDetailTable().ClearSortedForTesting();
  char detail[128];
  std::memset(detail, 'x', sizeof detail);
  EXPECT_EQ(VRLGetKeshErrorDetails(0xE5F7, detail), 0u);
  EXPECT_STREQ(detail, FindErrorDetail(0xE5F7));
  EXPECT_TRUE(ErrorDetailTable().sorted());
  EXPECT_FALSE(UcaFunctionNameTable().sorted());
  std::memset(detail, 'x', sizeof detail);
  // An unknown code also returns 0 and leaves all 128 bytes as they were.
  EXPECT_EQ(VRLGetKeshErrorDetails(0xE5FA, detail), 0u);
  for (char c : detail) ASSERT_EQ(c, 'x');
}

}  // namespace
}  // namespace vrl::bus
