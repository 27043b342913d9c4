// The master table of result codes, generated from VRLKESHCtrl_codes.def.
#ifndef VRL_FRAME_RESULT_CODES_H_
#define VRL_FRAME_RESULT_CODES_H_

#include <cstdint>
#include <span>
#include <string>

#include "VRLKESHCtrl.h"

namespace vrl {

struct ResultCodeInfo {
  uint32_t value;
  const char* name;
  const char* meaning;
};

// Every named row of the table, in table order.
std::span<const ResultCodeInfo> ResultCodeTable();

// The named row of `code`, or null.
const ResultCodeInfo* FindResultCode(uint32_t code);

// Symbolic name of a code: the table's name; "VRLERR_KESHCTRL_SYSTEM+n" for an
// unnamed code of this library's family; "0x%08x" otherwise.
std::string ResultName(uint32_t code);

}  // namespace vrl

#endif  // VRL_FRAME_RESULT_CODES_H_
