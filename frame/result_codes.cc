#include "frame/result_codes.h"

#include <cstdio>

namespace vrl {
namespace {

constexpr ResultCodeInfo kTable[] = {
#define VRL_RESULT_CODE(name, value, meaning) {value, #name, meaning},
#include "VRLKESHCtrl_codes.def"
#undef VRL_RESULT_CODE
};

}  // namespace

std::span<const ResultCodeInfo> ResultCodeTable() { return kTable; }

const ResultCodeInfo* FindResultCode(uint32_t code) {
  for (const auto& row : kTable) {
    if (row.value == code) return &row;
  }
  return nullptr;
}

std::string ResultName(uint32_t code) {
  if (const ResultCodeInfo* row = FindResultCode(code)) return row->name;
  char buf[40];
  // Directory creation adds the Windows error number, which can exceed 255
  // (267, 10061, ...); no Windows error number reaches 0x10000.
  if (code >= VRLERR_KESHCTRL_SYSTEM && code < VRLERR_KESHCTRL_SYSTEM + 0x10000u) {
    std::snprintf(buf, sizeof buf, "VRLERR_KESHCTRL_SYSTEM+%u", code - VRLERR_KESHCTRL_SYSTEM);
  } else {
    std::snprintf(buf, sizeof buf, "0x%08x", code);
  }
  return buf;
}

}  // namespace vrl
