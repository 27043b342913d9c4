// Formatting of the rows that the station-information exports hand to the
// host: pure functions over the byte images read out of station memory. The
// images come from another machine, so every field is read at its offset
// within the image and no name is read past its field.
#ifndef VRL_BUS_INFO_ROWS_H_
#define VRL_BUS_INFO_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/station_memory.h"  // the images' layouts

namespace vrl::bus {

// Every cell of a row is a 40-byte text, always terminated.
inline constexpr size_t kCellSize = 40;
using Cell = char[kCellSize];

// Columns of the access-count table.
inline constexpr int kAccessColumns = 7;
// Columns of the custom block error log.
inline constexpr int kErrorLogColumns = 6;

// Fills the seven cells of one access-count row from a record, its item
// descriptor and its block descriptor. Every cell is cleared first.
void FormatAccessCountRow(const uint8_t (&record)[access_off::kRecordSize],
                          const uint8_t (&item)[access_off::kItemSize],
                          const uint8_t (&block)[access_off::kBlockSize],
                          Cell (&cells)[kAccessColumns]);

// The row of a record that could not be read: "*** ERR 0x%x ***" in the
// first cell, the others empty.
void FormatAccessCountError(uint32_t result, Cell (&cells)[kAccessColumns]);

// Fills the six cells of one error-log row from a 12-byte entry.
void FormatErrorLogRow(const uint8_t (&entry)[errlog_off::kEntrySize],
                       Cell (&cells)[kErrorLogColumns]);

// Name of a processing kind, or null. Names of a reason within its kind, or null.
const char* ProcessingKindName(uint8_t kind);
const char* ReasonName(uint8_t kind, uint8_t reason);

// The time of an error in the host's local time, "yy/mm/dd hh:mm:ss"; a
// negative (or unconvertible) time shows its raw 32 bits as "0x%08x".
std::string FormatErrorTime(int32_t seconds_since_1970);

}  // namespace vrl::bus

#endif  // VRL_BUS_INFO_ROWS_H_
