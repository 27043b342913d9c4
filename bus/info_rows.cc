/*
 * Turns little-endian byte images from station memory into fixed-size text cells. Each row
 * formatter clears its whole row, decodes the fields at their offsets and prints them cell by
 * cell, cutting any text that would not fit. In error-log rows, a code without a name falls back
 * to its number. No function here keeps state between calls, but error times depend on the
 * process's time zone.
 */
#include "bus/info_rows.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bus/uca_function_names.h"
#include "wire/bytes.h"

namespace vrl::bus {
namespace {

// snprintf into a cell; a longer text would be cut so the cell stays
// terminated (the longest row text, a full tag and item with two five-digit
// indexes, needs 39 bytes).
__attribute__((format(printf, 2, 3))) void CellPrintf(Cell& cell, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(cell, kCellSize, fmt, args);
  va_end(args);
}

// The result may lack a terminator, so callers must print it with a precision such as "%.16s".
const char* Chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

}  // namespace

void FormatAccessCountRow(const uint8_t (&record)[access_off::kRecordSize],
                          const uint8_t (&item)[access_off::kItemSize],
                          const uint8_t (&block)[access_off::kBlockSize],
                          Cell (&cells)[kAccessColumns]) {
  using namespace access_off;
  // cells is a reference to the array, so sizeof covers all seven cells, 280 bytes; with a pointer
  // parameter it would not.
  std::memset(cells, 0, sizeof cells);
  // The precisions keep every name inside its field, terminated or not.
  static_assert(szTagName + kTagNameWidth <= kItemSize && szItemName + kItemNameWidth <= kItemSize);
  const char* tag = Chars(item + szTagName);
  const char* name = Chars(item + szItemName);
  // The cast restores the sign: 0xFFFC becomes -4 and counts as no index, where the plain 16-bit
  // value would print as 65532.
  int first = static_cast<int16_t>(GetU16LE(item + s16FirstIndex));
  int second = static_cast<int16_t>(GetU16LE(item + s16SecondIndex));
  // The first index decides whether the second is looked at: (3, 0) gives "[3]", (2, 7) gives
  // "[2,7]" and (0, 5) gives no brackets.
  if (first <= 0) {
    CellPrintf(cells[0], "%.16s.%.8s", tag, name);
  } else if (second <= 0) {
    CellPrintf(cells[0], "%.16s.%.8s[%d]", tag, name, first);
  } else {
    CellPrintf(cells[0], "%.16s.%.8s[%d,%d]", tag, name, first, second);
  }
  static_assert(szBlockName + kBlockNameWidth <= kBlockSize);
  CellPrintf(cells[1], "%.16s", Chars(block + szBlockName));

  uint32_t reads = GetU32LE(record + u32ReadCount);
  uint32_t writes = GetU32LE(record + u32WriteCount);
  uint16_t read_errors = GetU16LE(record + u16ReadErrors);
  uint16_t write_errors = GetU16LE(record + u16WriteErrors);
  // The 32-bit counts show as signed numbers, as the host tools have always
  // shown them; the total is the true sum.
  CellPrintf(cells[2], "%d", static_cast<int32_t>(reads));
  CellPrintf(cells[3], "%d", read_errors);
  CellPrintf(cells[4], "%d", static_cast<int32_t>(writes));
  CellPrintf(cells[5], "%d", write_errors);
  // Widening before adding keeps the sum from wrapping: two counts of 0xFFFFFFFF and two error
  // counts of 65535 give 8590065660.
  int64_t total =
      static_cast<int64_t>(reads) + read_errors + static_cast<int64_t>(writes) + write_errors;
  CellPrintf(cells[6], "%lld", static_cast<long long>(total));
}

void FormatAccessCountError(uint32_t result, Cell (&cells)[kAccessColumns]) {
  std::memset(cells, 0, sizeof cells);
  CellPrintf(cells[0], "*** ERR 0x%x ***", result);
}

const char* ProcessingKindName(uint8_t kind) {
  static const char* const kNames[] = {"INIT", "FINISH", "PERIODICAL", "ONESHOT", "DSET"};
  // Kinds count from 1, so 0 must be refused before the subtraction below.
  if (kind < 1 || kind > std::size(kNames)) return nullptr;
  return kNames[kind - 1];
}

const char* ReasonName(uint8_t kind, uint8_t reason) {
  static const char* const kInit[] = {"START", "NEW", "PRG", "MAINT", "AWAKEN"};
  static const char* const kFinish[] = {"SHUTDOWN", "DELETE", "PRG", "MAINT", "SLEEP"};
  // One check serves both tables, as each has five entries; a change in either length must be
  // matched here.
  if (reason < 1 || reason > 5) return nullptr;
  if (kind == 1) return kInit[reason - 1];
  if (kind == 2) return kFinish[reason - 1];
  return nullptr;
}

std::string FormatErrorTime(int32_t seconds_since_1970) {
  char text[kCellSize];
  std::tm local{};
  std::time_t t = seconds_since_1970;
  // Negative values are caught first and never reach the conversion.
  if (seconds_since_1970 < 0 || localtime_r(&t, &local) == nullptr) {
    std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(seconds_since_1970));
    return text;
  }
  // Two-digit years: 1970..1999 show 70..99, 2000..2038 show 00..38.
  int year = local.tm_year;
  // tm_year counts from 1900, so 2023 arrives as 123 and shows as 23.
  if (year >= 100) year -= 100;
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", year, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void FormatErrorLogRow(const uint8_t (&entry)[errlog_off::kEntrySize],
                       Cell (&cells)[kErrorLogColumns]) {
  using namespace errlog_off;
  uint16_t func = GetU16LE(entry + u16FuncCode);
  uint16_t error = GetU16LE(entry + u16ErrorCode);
  uint8_t kind = entry[u8Kind];
  uint8_t reason = entry[u8Reason];
  uint16_t count = GetU16LE(entry + u16Count);
  int32_t time = static_cast<int32_t>(GetU32LE(entry + s32Time));

  std::memset(cells, 0, sizeof cells);
  if (const char* name = FindUcaFunctionName(func)) {
    // Copies at most 39 characters; the last byte stays zero from the memset above, which
    // therefore has to come first.
    std::strncpy(cells[0], name, kCellSize - 1);
  } else {
    CellPrintf(cells[0], "0x%04x", func);
  }
  CellPrintf(cells[1], "0x%04x", error);
  if (const char* name = ProcessingKindName(kind)) {
    CellPrintf(cells[2], "%s", name);
  } else {
    CellPrintf(cells[2], "%d", kind);
  }
  // The same reason reads differently by kind: 5 is "AWAKEN" for kind 1, "SLEEP" for kind 2 and
  // plain "5" for the others.
  if (const char* name = ReasonName(kind, reason)) {
    CellPrintf(cells[3], "%s", name);
  } else {
    CellPrintf(cells[3], "%d", reason);
  }
  CellPrintf(cells[4], "%d", count);
  // The temporary string lives until the call returns, so its pointer is valid while the cell is
  // printed.
  CellPrintf(cells[5], "%s", FormatErrorTime(time).c_str());
}

}  // namespace vrl::bus
