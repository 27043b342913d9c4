// The station-information and error-log exports against the simulator's
// stations on the substitute bus, the simulator in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "sim/station/bus_station.h"
#include "sim/plant/plant.h"
#include "sim/station/simulator.h"
#include "tests/integration/info_bus_dir.h"
#include "tests/integration/sim_process.h"  // WaitFor, OpenFdCount

namespace vrl::testing {
namespace {

using sim::AccessItem;
using sim::CustomProgram;

// A simulator with the bus side, its debug lines collected.
class BusSim {
 public:
  // The options must be complete, and the bus service added, before Start(). EXPECT is used
  // because gtest's ASSERT macros return from the function, which a constructor does not allow;
  // each test therefore asserts started() itself.
  explicit BusSim(sim::Plant plant) {
    sim::SimulatorOptions options;
    options.log_level = sim::LogLevel::kDebug;
    // The callback keeps this and can run on the simulator's threads while the test thread reads,
    // so lines_ is touched only under mu_.
    options.log = [this](sim::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    sim_ = std::make_unique<sim::Simulator>(std::move(plant), options);
    sim::AddBusService(*sim_);
    std::string error;
    started_ = sim_->Start(&error);
    EXPECT_TRUE(started_) << error;
  }
  ~BusSim() { sim_->Stop(); }
  bool started() const { return started_; }

  // The memory requests answered, "0x02c2 seqNo 1" ..., in order.
  std::vector<std::string> Answered() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      // Cuts the request out of a line such as "...: 0x02c2 seqNo 1 answered": at + 2 skips the
      // colon and space, and the text stops before " answered". Lines lacking either mark are
      // skipped, so a change to the simulator's log wording empties this list.
      size_t at = l.find(": 0x");
      size_t end = l.find(" answered");
      if (at != std::string::npos && end != std::string::npos) {
        out.push_back(l.substr(at + 2, end - at - 2));
      }
    }
    return out;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  // Members are destroyed in reverse order, so sim_, whose log callback uses mu_ and lines_, goes
  // before them. Keep sim_ declared after both.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<sim::Simulator> sim_;
  bool started_ = false;
};

sim::StationConfig Station(const std::string& ip, uint32_t domain, uint32_t number) {
  sim::StationConfig c;
  // Domain 2, station 5 gives "FCS205". The exports take the same pair as one number, domain in
  // the high byte: 0x0205.
  c.name = "FCS" + std::to_string(domain * 100 + number);
  c.ip = ip;
  c.domain = domain;
  c.number = number;
  return c;
}

// Reads every row; the last call's result must be the end of the table.
std::vector<std::vector<std::string>> AllRows() {
  std::vector<std::vector<std::string>> rows;
  char** row = nullptr;
  // The bound turns a listing that never reports its end into a test failure instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    uint32_t rc = VRLGetKeshInf(&row);
    if (rc == VRLERR_COMMON_NOMOREDATA) return rows;
    EXPECT_EQ(rc, 0u);
    if (rc != 0) return rows;
    // Copies the seven cells into strings, so the rows collected do not depend on what the next
    // call does with its buffers.
    rows.emplace_back(row, row + 7);
  }
  ADD_FAILURE() << "no end of the table";
  return rows;
}

class InfoAgainstSim : public ::testing::Test {
 protected:
  // Runs after the test body's BusSim is gone but before bus_dir_ is destroyed, and also when an
  // ASSERT left the body early, so no listing stays open for the next test.
  void TearDown() override { VRLCloseKeshInf(); }
  TestBusDir bus_dir_;
};

TEST_F(InfoAgainstSim, AccessCountTableEndToEnd) {
  sim::StationConfig a = Station("127.50.1.1", 2, 5);
  // The four numbers at the end are reads, writes, read errors and write errors. The values sit at
  // the limits: a 16-character tag, counters with the top bit set, and all-ones counters.
  a.memory.items = {
      AccessItem{"ABCDEFGHIJKLMNOP", "PV", 3, 0, "BDSET-1L", 0x80000000u, 7, 1, 2},
      AccessItem{"FIC100", "SV", 0, 5, "BDSET-1L", 10, 20, 0, 0},
      AccessItem{"LIC200", "MV", 2, 7, "BDSET-2L", 4294967295u, 4294967295u, 65535, 65535},
  };
  sim::StationConfig empty = Station("127.50.1.2", 2, 6);
  BusSim sim(sim::Plant{{a, empty}});
  ASSERT_TRUE(sim.started());

  int32_t count = -1;
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0205, &count), 0u);
  EXPECT_EQ(count, 3);
  // Cells run name, block, reads, read errors, writes, write errors, total. Counters print as
  // signed 32-bit, so 0x80000000 shows as -2147483648, but the total adds them unsigned in a wider
  // type: 2147483648 + 1 + 7 + 2 = 2147483658. A first index of 0 drops the brackets even when the
  // second is set, as with FIC100.SV and its 0, 5.
  std::vector<std::vector<std::string>> want = {
      {"ABCDEFGHIJKLMNOP.PV[3]", "BDSET-1L", "-2147483648", "1", "7", "2", "2147483658"},
      {"FIC100.SV", "BDSET-1L", "10", "0", "20", "0", "30"},
      {"LIC200.MV[2,7]", "BDSET-2L", "-1", "65535", "-1", "65535", "8590065660"},
  };
  EXPECT_EQ(AllRows(), want);

  // Closed and opened again: the requests are numbered from 1 again.
  EXPECT_EQ(VRLCloseKeshInf(), 0u);
  sim.ClearLines();
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0205, &count), 0u);
  // No row has been read yet, so both requests come from the open itself.
  EXPECT_EQ(sim.Answered(), (std::vector<std::string>{"0x02c2 seqNo 1", "0x02c3 seqNo 2"}));

  // A station with no records opens with count 0.
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0206, &count), 0u);
  EXPECT_EQ(count, 0);
  char** row = nullptr;
  // Even at the end of the table row is set, with the error text in its first cell.
  EXPECT_EQ(VRLGetKeshInf(&row), VRLERR_COMMON_NOMOREDATA);
  EXPECT_STREQ(row[0], "*** ERR 0x20000118 ***");
}

TEST_F(InfoAgainstSim, NoStationAtTheAddressAndCountersThatMove) {
  sim::StationConfig a = Station("127.50.1.3", 1, 1);
  a.memory.items = {AccessItem{"FIC100", "PV", 0, 0, "B", 100, 0, 0, 0, 100000, 0}};
  BusSim sim(sim::Plant{{a}});
  ASSERT_TRUE(sim.started());

  // Nobody at domain 1 station 9: the bus reports the request undelivered.
  int32_t count = 4;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VRLOpenKeshInf(0, 0x0109, &count), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "PYX answer frame p_sts error 0x1\n");
  // count went in as 4, so 0 shows that a failed open still writes it.
  EXPECT_EQ(count, 0);

  ASSERT_EQ(VRLOpenKeshInf(0, 0x0101, &count), 0u);
  char** row = nullptr;
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  long first = std::atol(row[2]);
  // Each try opens the listing again to fetch fresh counters. The open's result can be ignored,
  // since a failed read only leads to another try.
  ASSERT_TRUE(WaitFor(
      [&] {
        VRLOpenKeshInf(0, 0x0101, &count);
        return VRLGetKeshInf(&row) == 0 && std::atol(row[2]) > first;
      },
      2000));
}

CustomProgram Program(const std::string& name) {
  CustomProgram p;
  // Entry fields are function, error, kind, reason, count and time. They mix codes that have a
  // name with codes that do not, and times that can be formatted with one that cannot.
  p.name = name;
  p.log = {
      {0x0000, 0xE501, 1, 1, 1, 0},
      {0x500D, 0xE5F7, 3, 2, 2, 1700000000},
      {0x9016, 0xE566, 2, 5, 3, static_cast<int32_t>(0x80000000u)},
      {0x9017, 0x0001, 4, 9, 65535, 946684800},
  };
  return p;
}

class ErrorLogAgainstSim : public InfoAgainstSim {
 protected:
  void SetUp() override {
    // The old value is copied into tz_ because setenv may invalidate the pointer from getenv.
    // had_tz_ tells an unset TZ from an empty one, so TearDown can restore either.
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    // This override replaces the base TearDown, so the listing is closed only if it is called
    // here.
    InfoAgainstSim::TearDown();
  }

 private:
  bool had_tz_ = false;
  std::string tz_;
};

TEST_F(ErrorLogAgainstSim, RowsOfAProgram) {
  sim::StationConfig a = Station("127.50.2.1", 1, 4);
  a.memory.programs = {Program("OTHER"), Program("PROG1")};
  BusSim sim(sim::Plant{{a}});
  ASSERT_TRUE(sim.started());

  const int fds = OpenFdCount();
  int32_t entries = 0;
  char** cells = nullptr;
  ASSERT_EQ(VRLGetKeshErrorLog(0x0104, "PROG1", &entries, &cells), 0u);
  ASSERT_EQ(entries, 4);
  // Codes without a name stay as numbers: 0x9017 in hex, reason 9 in decimal. Time 1700000000
  // prints in UTC with a two-digit year, while the negative 0x80000000 falls back to hex.
  const char* want[4][6] = {
      {"0x0000", "0xe501", "INIT", "START", "1", "70/01/01 00:00:00"},
      {"* UcaMeasTrk", "0xe5f7", "PERIODICAL", "2", "2", "23/11/14 22:13:20"},
      {"UcaCtrlHandler", "0xe566", "FINISH", "SLEEP", "3", "0x80000000"},
      {"0x9017", "0x0001", "ONESHOT", "9", "65535", "00/01/01 00:00:00"},
  };
  // cells is one flat array with six cells to an entry: "FINISH", row 2 column 2, is cells[14].
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_STREQ(cells[r * 6 + c], want[r][c]) << r << "," << c;
  }
  // The shared handle is closed at the end; the station (in this process)
  // made its sending socket for its first answer.
  EXPECT_EQ(OpenFdCount(), fds + 1);
  EXPECT_EQ(sim.Answered().front(), "0x0309 seqNo 1");

  char detail[128];
  ASSERT_EQ(VRLGetKeshErrorDetails(0xE566, detail), 0u);
  EXPECT_STREQ(detail,
               " PID\x90\xA7\x8C\xE4\x8C\x76\x8E\x5A\x82\xC5\x90\xCF\x95\xAA\x8E\x9E\x8A\xD4\x82"
               "\xAA\x88\xD9\x8F\xED ");
}

TEST_F(ErrorLogAgainstSim, FailuresOfTheChain) {
  sim::StationConfig a = Station("127.50.2.2", 1, 5);
  CustomProgram mismatch = Program("NAMED");
  mismatch.descriptor_name = "OTHERNAME";
  CustomProgram not_custom = Program("NOTCUSTOM");
  not_custom.block_type = 0x1234;
  CustomProgram twenty = Program("TWENTY");
  // Claims 20 entries while the log holds 16: four from Program() and twelve added below, with
  // functions 0x1004 to 0x100F.
  twenty.entry_count = 20;
  for (uint16_t i = 4; i < 16; ++i)
    twenty.log.push_back({static_cast<uint16_t>(0x1000 + i), 0, 0, 0, 1, 0});
  CustomProgram negative = Program("NEGATIVE");
  negative.entry_count = -3;
  a.memory.programs = {mismatch, not_custom, twenty, negative};
  a.memory.items = {AccessItem{"T1", "PV", 0, 0, "B"}, AccessItem{"T2", "PV", 0, 0, "B"}};
  BusSim sim(sim::Plant{{a}});
  ASSERT_TRUE(sim.started());

  // A listing in progress, its device closed first so the descriptors count
  // the same before and after.
  int32_t count = 0;
  char** row = nullptr;
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0105, &count), 0u);
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  EXPECT_STREQ(row[0], "T1.PV");
  VRLCloseKeshInf();
  sim.ClearLines();

  // The station has already answered the listing, so its sending socket is in this count and no
  // extra descriptor is expected later, unlike in RowsOfAProgram.
  const int fds = OpenFdCount();
  int32_t entries = 99;
  char** cells = nullptr;
  EXPECT_EQ(VRLGetKeshErrorLog(0x0105, "NOSUCH", &entries, &cells), 0xE5FFu);
  // The lookup, then the object and the program count block before giving up.
  EXPECT_EQ(sim.Answered(),
            (std::vector<std::string>{"0x0309 seqNo 1", "0x02c2 seqNo 2", "0x02c3 seqNo 3"}));
  EXPECT_EQ(VRLGetKeshErrorLog(0x0105, "NAMED", &entries, &cells), 0x8EC5u);
  EXPECT_EQ(VRLGetKeshErrorLog(0x0105, "NOTCUSTOM", &entries, &cells), 0x8EC6u);
  // 99 and the null pointer set above are still there, so the failing calls left both outputs
  // alone.
  EXPECT_EQ(entries, 99);
  EXPECT_EQ(cells, nullptr);
  EXPECT_EQ(OpenFdCount(), fds);  // closed after every failing call too

  ASSERT_EQ(VRLGetKeshErrorLog(0x0105, "TWENTY", &entries, &cells), 0u);
  // The claimed 20 is cut to the 16 slots.
  EXPECT_EQ(entries, 16);
  EXPECT_STREQ(cells[15 * 6], "UcaDstsIsCal");  // 0x100F in the last of the 16 slots
  ASSERT_EQ(VRLGetKeshErrorLog(0x0105, "NEGATIVE", &entries, &cells), 0u);
  // A negative count is passed through with result 0, so a caller must check entries before
  // reading cells.
  EXPECT_EQ(entries, -3);

  EXPECT_EQ(OpenFdCount(), fds);

  // The listing goes on where it was.
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  // Closing released the device but kept the rows and the position, and the error-log calls in
  // between did not disturb them.
  EXPECT_STREQ(row[0], "T2.PV");
  EXPECT_EQ(VRLGetKeshInf(&row), VRLERR_COMMON_NOMOREDATA);
}

}  // namespace
}  // namespace vrl::testing
