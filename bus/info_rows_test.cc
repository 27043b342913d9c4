/*
 * Checks the row formatters against byte images built by hand, without a bus or station. The
 * access-count tests build item and block images full of filler letters, so a name read past its
 * field would show in the cell. Most output cells are also pre-filled with a marker, to prove that
 * the formatter clears them. The error-log tests share a fixture that sets the time zone, because
 * the printed time depends on it, and puts the old one back afterwards.
 */
#include "bus/info_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "wire/bytes.h"

namespace vrl::bus {
namespace {

// The record starts as zeros and Images leaves it so; tests that need counts write them in
// afterwards.
struct AccessImages {
  uint8_t record[access_off::kRecordSize] = {};
  uint8_t item[access_off::kItemSize] = {};
  uint8_t block[access_off::kBlockSize] = {};
};

// Fills every byte with 'X' first, so a name read past its field shows.
AccessImages Images(const char* tag, const char* item, int16_t first, int16_t second,
                    const char* block) {
  AccessImages m;
  std::memset(m.item, 'X', sizeof m.item);
  std::memset(m.block, 'Y', sizeof m.block);
  auto put = [](uint8_t* p, size_t width, const char* s) {
    size_t n = std::strlen(s);
    std::memcpy(p, s, n);
    // A name as wide as its field gets no terminator and runs straight into the next byte, which
    // is the case the formatter's precisions must handle.
    if (n < width) p[n] = 0;
  };
  put(m.item + access_off::szTagName, 16, tag);
  put(m.item + access_off::szItemName, 8, item);
  PutU16LE(m.item + access_off::s16FirstIndex, static_cast<uint16_t>(first));
  PutU16LE(m.item + access_off::s16SecondIndex, static_cast<uint16_t>(second));
  put(m.block + access_off::szBlockName, 16, block);
  return m;
}

// Covers the index rules and the longest possible text: 16 + 1 + 8 characters and "[32767,32767]"
// make 38, plus the terminator 39 of the cell's 40 bytes.
TEST(AccessCountRow, DataAndBlockCells) {
  const struct {
    const char* name;
    const char* tag;
    const char* item;
    int16_t first, second;
    const char* block;
    const char* want_data;
    const char* want_block;
  } kCases[] = {
      {"first index only", "FIC100", "PV", 3, 0, "BDSET-1", "FIC100.PV[3]", "BDSET-1"},
      {"first index 0 hides the second", "FIC100", "PV", 0, 5, "B", "FIC100.PV", "B"},
      {"both indexes", "LIC200", "SV", 2, 7, "B", "LIC200.SV[2,7]", "B"},
      {"negative first index", "T", "I", -4, 9, "B", "T.I", "B"},
      {"negative second index", "T", "I", 1, -9, "B", "T.I[1]", "B"},
      {"names filling their fields", "ABCDEFGHIJKLMNOP", "ITEMNAME", 32767, 32767,
       "BLOCKNAME0123456", "ABCDEFGHIJKLMNOP.ITEMNAME[32767,32767]", "BLOCKNAME0123456"},
      {"empty names", "", "", 0, 0, "", ".", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AccessImages m = Images(c.tag, c.item, c.first, c.second, c.block);
    Cell cells[kAccessColumns];
    std::memset(cells, '#', sizeof cells);
    FormatAccessCountRow(m.record, m.item, m.block, cells);
    EXPECT_STREQ(cells[0], c.want_data);
    EXPECT_STREQ(cells[1], c.want_block);
    // Looks through all 40 bytes of all seven cells, so leftovers behind a terminator are found
    // too.
    for (const Cell& cell : cells) EXPECT_EQ(std::memchr(cell, '#', kCellSize), nullptr);
  }
}

// The expected texts are columns 2 to 6: reads, read errors, writes, write errors, total. In the
// second case 0x80000000 reads show as a negative number while the total stays 2147483648.
TEST(AccessCountRow, CountsAndTheirTotal) {
  const struct {
    uint32_t reads, writes;
    uint16_t read_errors, write_errors;
    const char* want[5];
  } kCases[] = {
      {10, 20, 1, 2, {"10", "1", "20", "2", "33"}},
      {0x80000000u, 0, 0, 0, {"-2147483648", "0", "0", "0", "2147483648"}},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFFFF, {"-1", "65535", "-1", "65535", "8590065660"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want[4]);
    AccessImages m = Images("T", "I", 0, 0, "B");
    PutU32LE(m.record + access_off::u32ReadCount, c.reads);
    PutU32LE(m.record + access_off::u32WriteCount, c.writes);
    PutU16LE(m.record + access_off::u16ReadErrors, c.read_errors);
    PutU16LE(m.record + access_off::u16WriteErrors, c.write_errors);
    Cell cells[kAccessColumns];
    FormatAccessCountRow(m.record, m.item, m.block, cells);
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(cells[2 + i], c.want[i]) << i;
  }
}

TEST(AccessCountRow, ErrorRow) {
  Cell cells[kAccessColumns];
  std::memset(cells, 'z', sizeof cells);
  FormatAccessCountError(0x20000118, cells);
  EXPECT_STREQ(cells[0], "*** ERR 0x20000118 ***");
  // The cells after the first must be empty, not left with the 'z' filler.
  for (int i = 1; i < kAccessColumns; ++i) EXPECT_STREQ(cells[i], "");
  FormatAccessCountError(0xFFFFFFFFu, cells);
  EXPECT_STREQ(cells[0], "*** ERR 0xffffffff ***");
}

// The time zone belongs to the whole process, so each test's change is undone in TearDown, or
// later tests would see it.
class ErrorLogRow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    // An unset TZ and an empty one can mean different zones, so a variable that was absent is
    // removed again.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new value; localtime_r alone is not required to reread TZ.
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// The times sit on the edges of the format: 946684799 and 946684800 are the last second of 1999
// and the first of 2000, 0x7FFFFFFF is the largest value shown as a date, and 0x80000000 is the
// first shown as hex. Unknown functions, kinds and reasons must show as numbers.
TEST_F(ErrorLogRow, Cells) {
  UseTimeZone("UTC0");
  const struct {
    uint16_t func, error;
    uint8_t kind, reason;
    uint16_t count;
    uint32_t time;
    const char* want[kErrorLogColumns];
  } kCases[] = {
      {0x0000, 0xE501, 1, 1, 1, 0, {"0x0000", "0xe501", "INIT", "START", "1", "70/01/01 00:00:00"}},
      {0x500D,
       0xE5F7,
       3,
       2,
       65535,
       946684799,
       {"* UcaMeasTrk", "0xe5f7", "PERIODICAL", "2", "65535", "99/12/31 23:59:59"}},
      {0x9016,
       0x0001,
       2,
       5,
       7,
       946684800,
       {"UcaCtrlHandler", "0x0001", "FINISH", "SLEEP", "7", "00/01/01 00:00:00"}},
      {0x9017,
       0xFFFF,
       9,
       1,
       0,
       0x7FFFFFFF,
       {"0x9017", "0xffff", "9", "1", "0", "38/01/19 03:14:07"}},
      {0xA010, 0x8EC5, 1, 6, 2, 0x80000000u, {"0xa010", "0x8ec5", "INIT", "6", "2", "0x80000000"}},
      {0xFFFF, 0, 0, 0, 3, 0xFFFFFFFFu, {"0xffff", "0x0000", "0", "0", "3", "0xffffffff"}},
      {0x2007,
       0xE5FF,
       5,
       255,
       1,
       1700000000,
       {"UcaRWSetCpv", "0xe5ff", "DSET", "255", "1", "23/11/14 22:13:20"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want[0]);
    // Needs no initial value: the six fields written below take 2 + 2 + 1 + 1 + 2 + 4 bytes, the
    // whole 12-byte entry.
    uint8_t entry[errlog_off::kEntrySize];
    PutU16LE(entry + errlog_off::u16FuncCode, c.func);
    PutU16LE(entry + errlog_off::u16ErrorCode, c.error);
    entry[errlog_off::u8Kind] = c.kind;
    entry[errlog_off::u8Reason] = c.reason;
    PutU16LE(entry + errlog_off::u16Count, c.count);
    PutU32LE(entry + errlog_off::s32Time, c.time);
    Cell cells[kErrorLogColumns];
    std::memset(cells, '#', sizeof cells);
    FormatErrorLogRow(entry, cells);
    for (int i = 0; i < kErrorLogColumns; ++i) EXPECT_STREQ(cells[i], c.want[i]) << i;
  }
}

TEST_F(ErrorLogRow, KindAndReasonNames) {
  const char* init[] = {"START", "NEW", "PRG", "MAINT", "AWAKEN"};
  const char* finish[] = {"SHUTDOWN", "DELETE", "PRG", "MAINT", "SLEEP"};
  for (uint8_t r = 1; r <= 5; ++r) {
    EXPECT_STREQ(ReasonName(1, r), init[r - 1]);
    EXPECT_STREQ(ReasonName(2, r), finish[r - 1]);
    // Reasons have names only within kinds 1 and 2, even when the number itself is in range.
    for (uint8_t kind : {0, 3, 4, 5, 6}) EXPECT_EQ(ReasonName(kind, r), nullptr);
  }
  // 0 and 6 lie just outside the five named reasons.
  EXPECT_EQ(ReasonName(1, 0), nullptr);
  EXPECT_EQ(ReasonName(2, 6), nullptr);
  EXPECT_STREQ(ProcessingKindName(4), "ONESHOT");
  EXPECT_EQ(ProcessingKindName(0), nullptr);
  EXPECT_EQ(ProcessingKindName(6), nullptr);
}

TEST_F(ErrorLogRow, TimeIsShownInLocalTime) {
  // POSIX zone strings give the offset to add to local time to reach UTC, so "-9" means nine hours
  // ahead: 22:13:20 on the 14th becomes 07:13:20 on the 15th.
  UseTimeZone("JST-9");
  EXPECT_EQ(FormatErrorTime(0), "70/01/01 09:00:00");
  EXPECT_EQ(FormatErrorTime(1700000000), "23/11/15 07:13:20");
  // A negative time prints its raw bits, whatever the zone.
  EXPECT_EQ(FormatErrorTime(-2), "0xfffffffe");
}

}  // namespace
}  // namespace vrl::bus
