// The management frames as tools show them to people: every field of the
// header and of each command's parameter block with its name, the names of
// the values the fields carry, and how the library judges an answer. One
// table for keshctl decode and for the Wireshark dissector, which the build
// generates from it (contrib/wireshark), so that the two never tell a frame
// differently. The offsets are those of mng_frame.h, mng_params.h and
// file_requests.h, taken by name; this table keeps none of its own.
#ifndef VRL_WIRE_MNG_LAYOUT_H_
#define VRL_WIRE_MNG_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wire/mng_frame.h"

namespace vrl::mng {

enum class FieldType : uint8_t { kU8, kU16, kU32, kText, kBytes };

// The value tables a field's numbers are named by.
enum class ValueTable : uint8_t {
  kNone,
  kCommand,         // command identifiers: "status", "file-data", ...
  kReturn,          // u32Return: 0 SUCCEED
  kMngStatus,       // VRLKESHMNG_SLEEP_STATUS ...
  kFileKind,        // VRL_KESH_UCA_FILE ...
  kStationRequest,  // 1 start, 2 stop
  kStationResult,   // the station's result of a start or stop
  kSetResult,       // the service's 16-bit result of a status change
  kFileVerdict,     // the station's verdict of a file request
  kLibraryResult,   // the library's result codes (include/VRLKESHCtrl_codes.def)
};

// In which frames of an exchange a field means something: an answer's
// result field is zero in the request, a block's data is not echoed.
enum class Side : uint8_t { kBoth, kRequest, kAnswer };

struct FieldDef {
  const char* key;    // filter name below "kesh.": "file.kind"
  const char* label;  // shown name: "file kind", "u32Command"
  const char* wire;   // the offset constant it is read at: "start_off::u32FileKind"
  size_t offset;      // in the header (HeaderFields) or in the parameter block
  size_t width;
  FieldType type;
  bool hex;
  ValueTable names;
  Side side;
};

// How the library judges the answer to a command (what its step returns).
struct AnswerRule {
  // Library result when u32Return is not 0; 0: u32Return is not looked at.
  uint32_t on_return = 0;
  // Bytes of the answer parameter the library reads; a shorter one is an
  // invalid answer (VRLERR_KESHCTRL_INVALIDANSWER).
  size_t min_size = 0;
  // The station's result in the answer parameter, passed on unchanged
  // (width 0: none; the result is then u32Return).
  size_t result_offset = 0;
  size_t result_width = 0;
  ValueTable result_names = ValueTable::kNone;
  // 0x101: the status now in force must be the one asked for, else
  // VRLERR_KESHCTRL_STATUSMISMATCH (width 0: no such check).
  size_t echo_offset = 0;
  size_t echo_width = 0;
};

struct LayoutDef {
  uint32_t command;
  uint32_t request_size;  // the parameter block the library sends
  std::span<const FieldDef> fields;
  AnswerRule answer;
};

struct NamedValue {
  uint32_t value;
  const char* name;     // a token: "VRL_KESH_UCA_FILE", "running-already"
  const char* meaning;  // one phrase for people
};

std::span<const FieldDef> HeaderFields();
std::span<const LayoutDef> Layouts();
const LayoutDef* FindLayout(uint32_t command);  // null for an unknown command

std::span<const NamedValue> Values(ValueTable table);
const NamedValue* FindValue(ValueTable table, uint32_t value);  // null when unnamed
// "name" of a value, or "" when it has none.
std::string ValueName(ValueTable table, uint32_t value);
// The command's token ("status") and phrase ("get management status");
// "unknown command" for an identifier the protocol does not have.
std::string CommandKeyword(uint32_t command);
std::string CommandName(uint32_t command);

// Reads a field of `width` at `offset` of p[0..n): false when the bytes do
// not reach it. Numbers little-endian; kText and kBytes are not numbers.
bool ReadNumber(const uint8_t* p, size_t n, const FieldDef& f, uint32_t* value);

// The library's view of one answer, as its receive routine and the step that
// sent the request judge it.
struct AnswerVerdict {
  bool has_result = false;  // the deciding result could be read
  uint32_t result = 0;      // the station's result (u32Return where it decides)
  // What the library's step returns: 0, one of its codes, or the station's
  // result passed on.
  uint32_t library_result = 0;
  // Why the library refuses the frame or the answer ("" when it takes it),
  // in the words of its report: "Invalid frame(header mark)." ...
  std::string problem;
};

// `request_command` and `request` (its parameter) are the request this frame
// answers; `answer_param` holds `answer_n` bytes of the answer's parameter.
AnswerVerdict JudgeAnswer(uint32_t request_command, const uint8_t* request, size_t request_n,
                          const MngFrameHeader& answer, const uint8_t* answer_param,
                          size_t answer_n);

}  // namespace vrl::mng

#endif  // VRL_WIRE_MNG_LAYOUT_H_
