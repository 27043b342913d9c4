// The error log of a user custom block program, read out of station memory:
// the program is found by name with a program lookup request, then its
// descriptor and error log are followed from the object "TLQRS01".
// Shares the bus handle, request numbers and printed diagnostics of the
// station-information reader; same thread rule.
#ifndef VRL_BUS_ERROR_LOG_H_
#define VRL_BUS_ERROR_LOG_H_

#include <cstddef>
#include <cstdint>

#include "bus/info_rows.h"
#include "bus/station_info.h"

namespace vrl::bus {

inline constexpr int kErrorLogRows = 16;
inline constexpr size_t kErrorLogEntryBytes = kErrorLogRows * errlog_off::kEntrySize;  // 192

// Results of the chain that are not the reads' own.
inline constexpr int32_t kErrUnknownProgram = 0xE5FF;  // program 0 or out of range, address 0
inline constexpr int32_t kErrProgramName = 0x8EC5;     // the descriptor names another program
inline constexpr int32_t kErrBlockType = 0x8EC6;       // not a custom block program

// Sends a program lookup for `program` (its first 16 bytes) and gives the
// program number the station answers (0 when it does not know the program).
// Returns 0, or -1 (station number, device, no matching answer), the driver's
// errno, the answer's p_sts or one of its two communication error codes.
int32_t LookupProgramNumber(InfoContext& ctx, uint32_t domain, uint32_t station,
                            const char* program, int32_t* program_number);

// Follows the memory chain to the program's error log. On 0, `entry_count`
// is the log's count as the station keeps it (not clamped; may be negative)
// and `entries` holds the 16 entry slots. Returns the first failing read's
// error, kErrUnknownProgram, kErrProgramName or kErrBlockType otherwise.
int32_t ReadProgramErrorLog(InfoContext& ctx, uint32_t domain, uint32_t station,
                            const char* program, int32_t program_number, int32_t* entry_count,
                            uint8_t (&entries)[kErrorLogEntryBytes]);

// The host's view of an error log: 16 rows of 6 cells and the 96 pointers to
// them, row after row. Rows past the last entry keep their former texts.
struct ErrorLogRows {
  Cell cells[kErrorLogRows][kErrorLogColumns] = {};
  char* pointers[kErrorLogRows * kErrorLogColumns] = {};
};

// Looks the program up, reads its log, closes the shared bus whatever
// happened, and formats up to 16 rows. On success `entry_count` gets the
// log's count clamped to 16 and `cells` the pointer array; on failure neither
// is written and the error is returned.
int32_t GetErrorLog(InfoContext& ctx, uint16_t station_address, const char* program,
                    int32_t* entry_count, ErrorLogRows& rows, char*** cells);

// Copies the detail text of `code` into the 128-byte `detail`, zero-filled;
// an unknown code leaves `detail` untouched. Always returns 0.
int32_t GetErrorDetails(uint16_t code, char* detail);

}  // namespace vrl::bus

#endif  // VRL_BUS_ERROR_LOG_H_
