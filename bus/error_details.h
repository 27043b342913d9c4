// Explanatory texts of the error codes a UCA function reports (0xE501 to
// 0xE5FF), in code page 932 as the host tools show them.
#ifndef VRL_BUS_ERROR_DETAILS_H_
#define VRL_BUS_ERROR_DETAILS_H_

#include <cstdint>

#include "bus/code_text_table.h"

namespace vrl::bus {

// The code page 932 text for `code`, or null. The first call sorts the
// process-wide table (and only this one).
const char* FindErrorDetail(uint16_t code);

// The process-wide table behind FindErrorDetail (58 entries).
CodeTextTable& ErrorDetailTable();

}  // namespace vrl::bus

#endif  // VRL_BUS_ERROR_DETAILS_H_
