/*
 * Tests the program lookup, the walk to the error log and the formatted rows against a simulated
 * station. Each case describes the station's memory, builds a Rig around it and, where needed,
 * edits answers on their way back to provoke a failure. Checks cover results and outputs as well
 * as the requests written, the lines printed and the state of the shared bus afterwards. The row
 * tests depend on the fixture's fixed time zone.
 */
#include "bus/error_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/error_details.h"
#include "sim/plant/station_memory.h"
#include "testing/info_test_station.h"
#include "wire/bytes.h"

namespace vrl::bus {
namespace {

using Lines = std::vector<std::string>;

sim::CustomProgram Program(const std::string& name, std::vector<sim::ErrorLogEntry> log) {
  sim::CustomProgram p;
  p.name = name;
  p.log = std::move(log);
  return p;
}

// PROG1 is placed second, so its number is 2 and an index that is off by one would reach OTHER.
// Its four entries mix values that have names with values that have none, and include a negative
// time.
sim::MemoryDescription TwoPrograms() {
  sim::MemoryDescription d;
  d.programs.push_back(Program("OTHER", {{0x1000, 0xE501, 1, 1, 1, 0}}));
  d.programs.push_back(
      Program("PROG1", {{0x0000, 0xE501, 1, 1, 1, 0},
                        {0x500D, 0xE5F7, 3, 2, 2, 946684800},
                        {0x9016, 0xE5FF, 2, 5, 3, static_cast<int32_t>(0x80000000u)},
                        {0x9017, 0x0001, 7, 9, 4, 1}}));
  return d;
}

// One station, its bus and the shared state of one test.
struct Rig {
  // Members are initialized in declaration order, so `memory` exists before `bus` takes its
  // address, and `ctx` comes after the driver, console and shared state it is built from. The
  // constructor's value for `bus` replaces the nullptr default.
  explicit Rig(const sim::MemoryDescription& d) : memory(d), bus(&memory) {}
  sim::StationMemory memory;
  InfoTestStation bus{nullptr};
  RecordingConsole console;
  SharedBus shared;
  InfoContext ctx{bus.driver(), console, shared};
  ErrorLogRows rows;

  // The command codes written, in order.
  std::vector<uint16_t> Commands() const { return bus.Commands(); }
};

// Pins the time zone to UTC, because the expected rows contain formatted dates, and restores the
// former setting so that other tests in the process are not affected.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
    if (tz) saved_tz_ = tz;
    // Kept apart from the text so that an unset variable is not restored as an empty one.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // The C library takes over a changed TZ only when tzset runs, hence the call after each
    // change.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(ErrorLogTest, ProgramLookupRequestBytes) {
  Rig rig(TwoPrograms());
  // The counter is advanced before use, so 9 here puts 10 into the first byte of the request.
  rig.shared.request_number = 9;
  int32_t number = -1;
  ASSERT_EQ(LookupProgramNumber(rig.ctx, 3, 4, "PROG1", &number), 0);
  EXPECT_EQ(number, 2);
  ASSERT_EQ(rig.bus.written().size(), 1u);
  // Starts from all zeros, so the comparison also proves that every byte not set below is zero.
  Bytes want(144, 0);
  want[0x00] = 10;
  want[0x04] = 1;
  // Station 4 and domain 3 sit in neighbouring bytes; swapping the two arguments would show here.
  want[0x0C] = 4;
  want[0x0D] = 3;
  want[0x18] = 8;
  // The two bytes form the command code 0x0309, low byte first.
  want[0x1C] = 0x09;
  want[0x1D] = 0x03;
  want[0x1E] = 56;
  want[0x22] = 4;
  want[0x25] = 8;
  want[0x37] = 1;  // big-endian 1 at 0x36
  std::memcpy(want.data() + 0x38, "PROG1", 5);
  std::memcpy(want.data() + 0x4C, "PRGN", 4);
  EXPECT_EQ(rig.bus.written()[0], want);

  // A name of 16 bytes or more fills the field without a terminator.
  ASSERT_EQ(LookupProgramNumber(rig.ctx, 3, 4, "ABCDEFGHIJKLMNOPQRS", &number), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.bus.written()[1].data() + 0x38), 16),
            "ABCDEFGHIJKLMNOP");
  // The name field covers 0x38 to 0x47, so these four bytes show that the longer name did not
  // spill over.
  EXPECT_EQ(GetU32LE(rig.bus.written()[1].data() + 0x48), 0u);
  // No program has this name; the lookup still succeeds and reports that with number 0.
  EXPECT_EQ(number, 0);
}

// Only some answer kinds let the number count. Others, such as 40 and 52 right beside accepted
// values, give 0, yet the call itself returns 0 as well.
TEST_F(ErrorLogTest, LookupAnswerKinds) {
  const struct {
    uint8_t kind;
    int32_t want;
  } kCases[] = {{0, 2}, {41, 2}, {42, 2}, {51, 2}, {1, 0}, {40, 0}, {52, 0}, {255, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    Rig rig(TwoPrograms());
    rig.bus.edit_answer = [&](const Bytes&, Message& m) { m[pl_off::answerKind] = c.kind; };
    int32_t number = -1;
    ASSERT_EQ(LookupProgramNumber(rig.ctx, 1, 1, "PROG1", &number), 0);
    EXPECT_EQ(number, c.want);
  }
}

TEST_F(ErrorLogTest, LookupFailures) {
  const struct {
    const char* name;
    uint16_t at_28, at_4A;
    uint8_t p_sts;
    int32_t want;
    const char* printed;
  } kCases[] = {
      {"first communication error", 0x8E01, 0x8E02, 0, 0x8E01, "communication error 0x8e01\n"},
      {"second communication error", 0, 0x8E02, 0, 0x8E02, "communication error 0x8e02\n"},
      {"p_sts comes first", 0x8E01, 0, 3, 3, "PYX answer frame p_sts error 0x3\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(TwoPrograms());
    rig.bus.answer_p_sts = c.p_sts;
    rig.bus.edit_answer = [&](const Bytes&, Message& m) {
      PutU16LE(m.data() + 0x28, c.at_28);
      PutU16LE(m.data() + 0x4A, c.at_4A);
    };
    // A value no lookup here would give, so finding it again proves that a failure leaves the
    // output alone.
    int32_t number = 77;
    EXPECT_EQ(LookupProgramNumber(rig.ctx, 1, 1, "PROG1", &number), c.want);
    EXPECT_EQ(number, 77);
    EXPECT_EQ(rig.console.lines, Lines{c.printed});
  }
  Rig rig(TwoPrograms());
  int32_t number = 0;
  // 0 and 65 are the nearest numbers outside the valid range; neither may open the device.
  EXPECT_EQ(LookupProgramNumber(rig.ctx, 1, 0, "PROG1", &number), -1);
  EXPECT_EQ(LookupProgramNumber(rig.ctx, 1, 65, "PROG1", &number), -1);
  EXPECT_TRUE(rig.bus.driver().Opens().empty());
  rig.bus.driver().FailNext(ScriptedBus::Op::kWrite, 104);
  EXPECT_EQ(LookupProgramNumber(rig.ctx, 1, 1, "PROG1", &number), 104);
  // Sixteen foreign answers arrive first, and the reader gives up with -1. The failed write had
  // already used request number 1, so this lookup carries 2, as the printed line shows.
  rig.bus.foreign_before_answer = 16;
  EXPECT_EQ(LookupProgramNumber(rig.ctx, 1, 1, "PROG1", &number), -1);
  EXPECT_EQ(rig.console.lines, (Lines{"driver write error \n", "request id error 1002,2\n"}));
}

TEST_F(ErrorLogTest, RowsOfAnErrorLog) {
  Rig rig(TwoPrograms());
  // Marks every cell so that rows the call does not fill can be recognised; the last byte of each
  // is then cleared to keep the cells terminated strings.
  std::memset(rig.rows.cells, 'z', sizeof rig.rows.cells);
  for (auto& row : rig.rows.cells) {
    for (auto& cell : row) cell[kCellSize - 1] = 0;
  }
  int32_t count = -9;
  char** cells = nullptr;
  ASSERT_EQ(GetErrorLog(rig.ctx, 0x0101, "PROG1", &count, rig.rows, &cells), 0);
  ASSERT_EQ(count, 4);
  ASSERT_EQ(cells, rig.rows.pointers);
  // Codes without a name appear as plain numbers, as in the last row. 946684800 seconds is the
  // start of the year 2000 in UTC, shown as 00/01/01, while the negative time falls back to
  // hexadecimal.
  const char* want[4][6] = {
      {"0x0000", "0xe501", "INIT", "START", "1", "70/01/01 00:00:00"},
      {"* UcaMeasTrk", "0xe5f7", "PERIODICAL", "2", "2", "00/01/01 00:00:00"},
      {"UcaCtrlHandler", "0xe5ff", "FINISH", "SLEEP", "3", "0x80000000"},
      {"0x9017", "0x0001", "7", "9", "4", "70/01/01 00:00:01"},
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_STREQ(cells[r * 6 + c], want[r][c]) << r << "," << c;
  }
  // Rows past the entries keep what they held.
  EXPECT_EQ(cells[4 * 6][0], 'z');
  EXPECT_EQ(cells[95], rig.rows.cells[15][5]);
  // lookup, object, count block, table block, pointer, descriptor, log
  EXPECT_EQ(rig.Commands(),
            (std::vector<uint16_t>{0x0309, 0x02C2, 0x02C3, 0x02C3, 0x02C3, 0x02C3, 0x02C3}));
  // The shared bus is closed at the end, numbering starts again.
  EXPECT_EQ(rig.bus.driver().OpenHandles(), 0u);
  EXPECT_EQ(rig.shared.open_count, 0);
  EXPECT_EQ(rig.shared.request_number, 0u);
  EXPECT_TRUE(rig.console.lines.empty());
}

// Too large a claim is cut to 16, while a negative one is passed to the caller unchanged and fills
// no rows.
TEST_F(ErrorLogTest, EntryCountsFromTheStation) {
  const struct {
    int16_t claimed;
    int32_t want_count;
    int rows_filled;
  } kCases[] = {{20, 16, 16}, {16, 16, 16}, {3, 3, 3}, {0, 0, 0}, {-1, -1, 0}, {-32768, -32768, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.claimed);
    sim::MemoryDescription d;
    sim::CustomProgram p = Program("P", {});
    // All 16 slots hold an entry, so the number of filled rows can depend only on the claimed
    // count.
    for (int i = 0; i < 16; ++i) {
      p.log.push_back({static_cast<uint16_t>(0x1000 + i), 0xE501, 1, 1, 1, 0});
    }
    p.entry_count = c.claimed;
    d.programs.push_back(p);
    Rig rig(d);
    int32_t count = 99;
    char** cells = nullptr;
    ASSERT_EQ(GetErrorLog(rig.ctx, 0x0101, "P", &count, rig.rows, &cells), 0);
    EXPECT_EQ(count, c.want_count);
    for (int r = 0; r < 16; ++r) {
      // A new Rig starts with zeroed cells, so an empty first cell means that the row was not
      // written.
      EXPECT_EQ(cells[r * 6][0] != 0, r < c.rows_filled) << r;
    }
  }
}

TEST_F(ErrorLogTest, FailuresOnTheChain) {
  // Zeroes a u32 in the answer to the n-th memory read (0: the object read).
  auto zero_in_read = [](int nth, size_t offset) {
    // Each copy of the lambda counts for itself. Lookup answers return before the counter moves,
    // so `nth` counts memory reads only.
    return [nth, offset, seen = 0](const Bytes& request, Message& m) mutable {
      uint16_t code = GetU16LE(request.data() + 0x1C);
      if (code == cmd::kProgramLookup) return;
      if (seen++ == nth) PutU32LE(m.data() + mr_off::answerData + offset, 0);
    };
  };
  // `requests` includes the lookup and shows where the walk stopped. A zero pointer table address
  // in read 2, the table block, gives 4: lookup, object, count block and table block.
  const struct {
    const char* name;
    std::function<void(sim::MemoryDescription&)> describe;
    std::function<void(const Bytes&, Message&)> edit;
    const char* program;
    int32_t want;
    size_t requests;
  } kCases[] = {
      {"unknown program", nullptr, nullptr, "NOSUCH", 0xE5FF, 3},
      {"lookup answer without number",
       [](sim::MemoryDescription& d) { d.programs[1].lookup_answer = 7; }, nullptr, "PROG1", 0xE5FF,
       3},
      {"descriptor names another program",
       [](sim::MemoryDescription& d) { d.programs[1].descriptor_name = "PROG2"; }, nullptr, "PROG1",
       0x8EC5, 6},
      {"not a custom block", [](sim::MemoryDescription& d) { d.programs[1].block_type = 0x50B2; },
       nullptr, "PROG1", 0x8EC6, 6},
      {"second custom block type",
       [](sim::MemoryDescription& d) { d.programs[1].block_type = 0x50B1; }, nullptr, "PROG1", 0,
       7},
      {"count block address 0", nullptr, zero_in_read(0, 0x08), "PROG1", 0xE5FF, 2},
      {"table block address 0", nullptr, zero_in_read(0, 0x0C), "PROG1", 0xE5FF, 2},
      {"pointer table address 0", nullptr, zero_in_read(2, 0x08), "PROG1", 0xE5FF, 4},
      {"descriptor address 0", nullptr, zero_in_read(3, 0x00), "PROG1", 0xE5FF, 5},
      {"error log address 0", nullptr, zero_in_read(4, 0x78), "PROG1", 0xE5FF, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::MemoryDescription d = TwoPrograms();
    if (c.describe) c.describe(d);
    Rig rig(d);
    rig.bus.edit_answer = c.edit;
    int32_t count = 55;
    // Any recognisable non-null address will do; it is only compared and never followed.
    char** cells = reinterpret_cast<char**>(&count);
    EXPECT_EQ(GetErrorLog(rig.ctx, 0x0101, c.program, &count, rig.rows, &cells), c.want);
    EXPECT_EQ(rig.bus.written().size(), c.requests);
    if (c.want != 0) {
      EXPECT_EQ(count, 55);
      EXPECT_EQ(cells, reinterpret_cast<char**>(&count));
    }
    EXPECT_EQ(rig.bus.driver().OpenHandles(), 0u);
    EXPECT_EQ(rig.shared.open_count, 0);
    // Exactly one close per call, on success and on failure alike.
    EXPECT_EQ(rig.bus.driver().Closes().size(), 1u);
    EXPECT_EQ(rig.bus.driver().BadCloses(), 0u);
  }
}

TEST_F(ErrorLogTest, ProgramNumberOutOfRange) {
  // With two programs the limit is 3, so 3 is the first number too high; 0 and -1 lie below the
  // range.
  for (int16_t raw : {0, -1, 3, 32767}) {
    SCOPED_TRACE(raw);
    Rig rig(TwoPrograms());  // valid numbers are 1 and 2
    rig.bus.edit_answer = [&](const Bytes& request, Message& m) {
      if (GetU16LE(request.data() + 0x1C) == cmd::kProgramLookup) {
        PutU16LE(m.data() + pl_off::programNumber, static_cast<uint16_t>(raw));
      }
    };
    int32_t count = 0;
    char** cells = nullptr;
    EXPECT_EQ(GetErrorLog(rig.ctx, 0x0101, "PROG1", &count, rig.rows, &cells), 0xE5FF);
    // The walk ends after the count block, before the pointer table could be indexed with the bad
    // number.
    EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{0x0309, 0x02C2, 0x02C3}));
  }
}

TEST_F(ErrorLogTest, FailingCallStillClosesTheBus) {
  Rig rig(TwoPrograms());
  int32_t count = 0;
  char** cells = nullptr;
  rig.bus.answer_comm_error = 0x8E10;  // every memory read fails
  EXPECT_EQ(GetErrorLog(rig.ctx, 0x0101, "PROG1", &count, rig.rows, &cells), 0x8E10);
  EXPECT_EQ(rig.bus.driver().OpenHandles(), 0u);
  // Closing resets the request counter even when the read has failed.
  EXPECT_EQ(rig.shared.request_number, 0u);
  // Station 0: nothing was opened, the close still goes to the driver.
  const size_t closes = rig.bus.driver().Closes().size();
  EXPECT_EQ(GetErrorLog(rig.ctx, 0x0100, "PROG1", &count, rig.rows, &cells), -1);
  EXPECT_EQ(rig.bus.driver().Closes().size(), closes + 1);
  // The handle passed is -1, because the previous call had already closed the bus and this one
  // never opened it.
  EXPECT_EQ(rig.bus.driver().Closes().back(), -1);
}

TEST(ErrorDetailsCopy, KnownAndUnknownCodes) {
  // Two bytes longer than the 128 that may be written, so an overrun would change detail[128].
  char detail[130];
  std::memset(detail, 'x', sizeof detail);
  EXPECT_EQ(GetErrorDetails(0xE5F7, detail), 0);
  const char* text = FindErrorDetail(0xE5F7);
  EXPECT_STREQ(detail, text);
  for (size_t i = std::strlen(text); i < 128; ++i) ASSERT_EQ(detail[i], 0) << i;
  EXPECT_EQ(detail[128], 'x');

  std::memset(detail, 'x', sizeof detail);
  EXPECT_EQ(GetErrorDetails(0x1234, detail), 0);
  EXPECT_EQ(GetErrorDetails(0, detail), 0);
  // Neither the unknown code nor code 0 may touch a single byte, not even to clear the buffer.
  for (char ch : detail) ASSERT_EQ(ch, 'x');
  // A null buffer is accepted: the copy is skipped and the result is still 0.
  EXPECT_EQ(GetErrorDetails(0xE501, nullptr), 0);
}

}  // namespace
}  // namespace vrl::bus
