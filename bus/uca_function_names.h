// Readable names of the UCA function codes that a custom block program's
// error log records. A code's high four bits give its group; within a group
// codes run from the group base upward without gaps.
#ifndef VRL_BUS_UCA_FUNCTION_NAMES_H_
#define VRL_BUS_UCA_FUNCTION_NAMES_H_

#include <cstdint>

#include "bus/code_text_table.h"

namespace vrl::bus {

// The name for `code`, or null when no entry carries it (code 0 included).
// The first call sorts the process-wide table.
const char* FindUcaFunctionName(uint16_t code);

// The process-wide table behind FindUcaFunctionName (267 entries).
CodeTextTable& UcaFunctionNameTable();

}  // namespace vrl::bus

#endif  // VRL_BUS_UCA_FUNCTION_NAMES_H_
